// The words of the review's buttons and announcements for what a group holds.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import './stand_ins.mjs';

const {countOf} = await import('../../web/js/review_view.js');

describe('what a group holds', () => {
  test('photos, videos, or items when they are mixed', () => {
    const cases = [
      [1, {videos: 0, members: 3}, '1 photo'],
      [2, {videos: 0, members: 3}, '2 photos'],
      // Blurry pages and answers from before the count say nothing of videos.
      [2, {members: 3}, '2 photos'],
      [2, undefined, '2 photos'],
      [1, {videos: 3, members: 3}, '1 video'],
      [13, {videos: 14, members: 14}, '13 videos'],
      [2, {videos: 1, members: 3}, '2 items'],
    ];
    for (const [n, set, words] of cases) assert.equal(countOf(n, set), words, JSON.stringify(set));
  });
});
