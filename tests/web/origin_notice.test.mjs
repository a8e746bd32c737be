// The cookie any listener on the host may write: only another loopback origin counts as the
// program's new address; and the waiting writes named by their photos.
import assert from 'node:assert/strict';
import {test} from 'node:test';

const {describeWaiting, movedTo} = await import('../../web/js/origin_notice.js');

const HERE = 'http://127.0.0.1:4000';

test('another loopback origin in the cookie is where the program moved', () => {
  const cases = [
    ['dedodurur.origin=http%3A%2F%2F127.0.0.1%3A5000', 'http://127.0.0.1:5000'],
    ['a=1; dedodurur.origin=http%3A%2F%2F%5B%3A%3A1%5D%3A5000; b=2', 'http://[::1]:5000'],
    ['dedodurur.origin=http%3A%2F%2F127.0.0.1%3A4000', ''],
    ['', ''],
    ['other.origin=http%3A%2F%2F127.0.0.1%3A5000', ''],
    ['dedodurur.origin=https%3A%2F%2Fexample.com', ''],
    ['dedodurur.origin=http%3A%2F%2F127.0.0.1%3A5000%2Fpath', ''],
    ['dedodurur.origin=javascript%3Aalert(1)', ''],
    ['dedodurur.origin=%E0%A4%A', ''],
  ];
  for (const [cookies, expected] of cases) assert.equal(movedTo(cookies, HERE), expected, cookies);
});

test('the waiting writes read as the changes they make, by photo name', () => {
  const names = {a: 'a.jpg', b: 'b.jpg', c: 'c.jpg'};
  const nameOf = (uri) => names[uri];
  const ops = [
    {method: 'setBag', options: {keys: ['a']}},
    {method: 'addStats', options: {swipes: 1, kept: 0}},
    {method: 'updateKept', options: {add: ['b']}},
    {method: 'addStats', options: {swipes: 1, kept: 1}},
    {method: 'setBag', options: {keys: ['a', 'c', 'unknown']}},
    {method: 'updateKept', options: {remove: ['b']}},
    {method: 'addStats', options: {swipes: -1, kept: -1}},
    {method: 'setSettings', options: {settings: {}}},
  ];
  assert.equal(
      describeWaiting(ops, nameOf),
      'the junk bag as it stood here (a.jpg, c.jpg and unknown); kept: b.jpg; no longer kept: ' +
          'b.jpg; 1 swipe in the statistics; the settings');
  assert.equal(
      describeWaiting([{method: 'setBag', options: {keys: []}}], nameOf), 'the junk bag emptied');
  assert.equal(describeWaiting([], nameOf), '');
});
