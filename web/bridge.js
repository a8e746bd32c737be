// The page's side of the native bridge. Bridge.plugins.NAME.METHOD(options) calls a plugin
// method over HTTP and returns a promise of its answer (its data, or undefined for an answer
// without data). The promise rejects only when the call never reached the method or the
// connection failed: plugin methods answer every call, failures included.
// Bridge.convertFileSrc(path) gives the address at which the page can load a local file
// (the server serves only the app's caches), with that file's capability in it.
//
// The token arrives once, in the address's fragment ("#token=..."), which no server, log or
// Referer ever sees. It is kept in this tab's sessionStorage (so a reload keeps working) and
// the fragment is taken out of the address bar at once. Calls send it as a Bearer header;
// an <img> or <video> cannot send headers, so a file's address carries the HMAC-SHA256 of its
// path keyed with the token instead, which opens that one file and nothing else.
(function () {
  'use strict';

  var TOKEN_KEY = 'dedodurur.token';

  function takeToken() {
    var match = /^#token=([0-9a-f]+)$/.exec(window.location.hash);
    if (match) {
      try {
        window.sessionStorage.setItem(TOKEN_KEY, match[1]);
      } catch (e) {
        // Storage refused (a private mode): the token lives as long as this page.
      }
      window.history.replaceState(window.history.state, '',
                                  window.location.pathname + window.location.search);
      return match[1];
    }
    try {
      return window.sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  var token = takeToken();

  // SHA-256 (FIPS 180-4) over bytes, synchronous: convertFileSrc must answer at once, and
  // crypto.subtle only answers with promises.
  var K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);

  function sha256(bytes) {
    var length = bytes.length;
    var padded = new Uint8Array(((length + 9 + 63) >> 6) << 6);
    padded.set(bytes);
    padded[length] = 0x80;
    var view = new DataView(padded.buffer);
    view.setUint32(padded.length - 8, Math.floor(length / 0x20000000));
    view.setUint32(padded.length - 4, (length << 3) >>> 0);
    var h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    var w = new Uint32Array(64);
    for (var block = 0; block < padded.length; block += 64) {
      for (var i = 0; i < 16; i++) w[i] = view.getUint32(block + i * 4);
      for (i = 16; i < 64; i++) {
        var a15 = w[i - 15];
        var a2 = w[i - 2];
        var s0 = ((a15 >>> 7) | (a15 << 25)) ^ ((a15 >>> 18) | (a15 << 14)) ^ (a15 >>> 3);
        var s1 = ((a2 >>> 17) | (a2 << 15)) ^ ((a2 >>> 19) | (a2 << 13)) ^ (a2 >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
      }
      var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
      for (i = 0; i < 64; i++) {
        var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
        var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        var t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        k = g;
        g = f;
        f = e;
        e = (d + t1) >>> 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) >>> 0;
      }
      h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
    }
    var digest = new Uint8Array(32);
    var out = new DataView(digest.buffer);
    for (i = 0; i < 8; i++) out.setUint32(i * 4, h[i]);
    return digest;
  }

  var encoder = new TextEncoder();

  // HMAC (RFC 2104) with SHA-256, as lower-case hex.
  function hmacHex(key, message) {
    var keyBytes = encoder.encode(key);
    if (keyBytes.length > 64) keyBytes = sha256(keyBytes);
    var inner = new Uint8Array(64);
    var outer = new Uint8Array(64);
    for (var i = 0; i < 64; i++) {
      var byte = i < keyBytes.length ? keyBytes[i] : 0;
      inner[i] = byte ^ 0x36;
      outer[i] = byte ^ 0x5c;
    }
    var messageBytes = encoder.encode(message);
    var first = new Uint8Array(64 + messageBytes.length);
    first.set(inner);
    first.set(messageBytes, 64);
    var second = new Uint8Array(64 + 32);
    second.set(outer);
    second.set(sha256(first), 64);
    var hex = '';
    sha256(second).forEach(function (b) { hex += (b < 16 ? '0' : '') + b.toString(16); });
    return hex;
  }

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
      credentials: 'omit',
      headers: {'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token},
      body: optionsBody(options),
    }).then(function (response) {
      return response.json().catch(function () { return {}; }).then(function (answer) {
        if (!response.ok) {
          var detail = (answer && answer.error) || {};
          var error = new Error(detail.message || ('HTTP ' + response.status));
          error.code = detail.code || String(response.status);
          error.status = response.status;
          // The program's own refusals say why in JSON; another program that took the address
          // over after a restart does not.
          error.ours = typeof detail.code === 'string';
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

  // The capability covers the path as the server reads it back: "/" before each segment,
  // empty segments left out.
  function convertFileSrc(path) {
    if (typeof path !== 'string' || path === '') return path;
    if (path.indexOf('file://') === 0) path = decodeURI(path.slice('file://'.length));
    var segments = path.split('/').filter(function (s) { return s !== ''; });
    var capability = hmacHex(token, '/' + segments.join('/'));
    return '/files/' + segments.map(encodeURIComponent).join('/') + '?cap=' + capability;
  }

  // An open stream from the program (GET /events): the response of a fetch with the token in its
  // header, which an EventSource cannot send. `signal` ends it.
  function openStream(path, signal) {
    return fetch(path, {
      method: 'GET',
      credentials: 'omit',
      cache: 'no-store',
      headers: {'Accept': 'text/event-stream', 'Authorization': 'Bearer ' + token},
      signal: signal,
    });
  }

  window.Bridge = Object.freeze({plugins: plugins, convertFileSrc: convertFileSrc,
                                 openStream: openStream});
})();
