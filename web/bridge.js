// The page's side of the native bridge. Bridge.plugins.NAME.METHOD(options) calls a plugin
// method over HTTP and returns a promise of its answer (its data, or undefined for an answer
// without data). The promise rejects only when the call never reached the method or the
// connection failed: plugin methods answer every call, failures included.
// Bridge.convertFileSrc(path) gives the address at which the page can load a local file
// (the server serves only the app's thumbnail and preview caches).
(function () {
  'use strict';

  // Plugin methods read their options from an object; anything else (null, an array, a string,
  // a number) is sent as no options at all, so the method answers instead of the bridge
  // refusing the call.
  function optionsBody(options) {
    var plain = options !== null && typeof options === 'object' && !Array.isArray(options) &&
        (Object.getPrototypeOf(options) === Object.prototype ||
         Object.getPrototypeOf(options) === null);
    return JSON.stringify(plain ? options : {});
  }

  function call(plugin, method, options) {
    return fetch('/bridge/' + encodeURIComponent(plugin) + '/' + encodeURIComponent(method), {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json'},
      body: optionsBody(options),
    }).then(function (response) {
      return response.json().catch(function () { return {}; }).then(function (answer) {
        if (!response.ok) {
          var detail = (answer && answer.error) || {};
          var error = new Error(detail.message || ('HTTP ' + response.status));
          error.code = detail.code || String(response.status);
          error.status = response.status;
          throw error;
        }
        return answer.data;
      });
    });
  }

  // Any method name works: the server knows the plugin's table, the page need not.
  function plugin(name) {
    return new Proxy({}, {
      get: function (target, method) {
        // "then" must stay undefined, or awaiting a plugin object would call the bridge.
        if (typeof method !== 'string' || method === 'then') return undefined;
        return function (options) { return call(name, method, options); };
      },
    });
  }

  var plugins = new Proxy({}, {
    get: function (target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return plugin(name);
    },
  });

  function convertFileSrc(path) {
    if (typeof path !== 'string' || path === '') return path;
    if (path.indexOf('file://') === 0) path = decodeURI(path.slice('file://'.length));
    var segments = path.split('/').filter(function (s) { return s !== ''; });
    return '/files/' + segments.map(encodeURIComponent).join('/');
  }

  window.Bridge = Object.freeze({plugins: plugins, convertFileSrc: convertFileSrc});
})();
