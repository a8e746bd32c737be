// The MIME type a MediaSource is opened with, read from the front of a growing rendition:
// wrong codecs make addSourceBuffer refuse the file, or a decoder refuse its fragments.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {mediaSourceType} from '../../web/js/growing_video.js';

function bytesOf(parts) {
  const bytes = [];
  for (const part of parts) {
    if (typeof part === 'string')
      bytes.push(...[...part].map((c) => c.charCodeAt(0)));
    else
      bytes.push(...part);
  }
  return bytes;
}

// A box: its size, its type, then what it holds (names and bytes).
function box(type, ...parts) {
  const content = bytesOf(parts);
  const size = content.length + 8;
  return [size >>> 24, (size >>> 16) & 255, (size >>> 8) & 255, size & 255, ...bytesOf([type]),
          ...content];
}

function front(...boxes) {
  return Uint8Array.from(boxes.flat());
}

const ftyp = box('ftyp', 'isom', [0, 0, 2, 0]);
const filler = [0, 0, 0, 16];

test('the codecs of the front of a file', () => {
  const h264 = (profile) => box('avc1', filler, box('avcC', profile));
  const cases = [
    ['H.264 High 3.1 with AAC',
     front(ftyp, box('moov', box('trak', 'vide', h264([1, 0x64, 0x00, 0x1f, 0xff])),
                     box('trak', 'soun', box('mp4a', filler))),
           box('moof', filler), box('mdat', 'Opus')),
     'video/mp4; codecs="avc1.64001F, mp4a.40.2"'],
    ['H.264 Baseline without sound',
     front(ftyp, box('moov', box('trak', 'vide', h264([1, 0x42, 0xc0, 0x1e, 0xff])))),
     'video/mp4; codecs="avc1.42C01E"'],
    // A name in the media data after the index is no codec of the file.
    ['H.264 with "mp4a" among its pictures',
     front(ftyp, box('moov', box('trak', 'vide', h264([1, 0x4d, 0x40, 0x28]))),
           box('mdat', 'soun', 'mp4a')),
     'video/mp4; codecs="avc1.4D4028"'],
    ['VP9 with Opus',
     front(ftyp, box('moov', box('trak', 'vide', box('vp09', box('vpcC', [1, 0, 0, 0, 0, 31, 0x80]))),
                     box('trak', 'soun', box('Opus', filler)))),
     'video/mp4; codecs="vp09.00.31.08, opus"'],
    // Copied as it is only when the browser plays it, but not named here: the whole file.
    ['HEVC', front(ftyp, box('moov', box('hvc1', box('hvcC', [1, 1, 0x60])))), ''],
    ['sound of another kind',
     front(ftyp, box('moov', h264([1, 0x64, 0, 0x1f]), box('trak', 'soun', box('ac-3')))), ''],
    // The index cut short: more of the file is needed.
    ['an index not all there', front(ftyp, box('moov', h264([1, 0x64, 0, 0x1f]))).subarray(0, 40),
     ''],
    ['nothing yet', front(), ''],
    ['a box too small to be one', Uint8Array.from([0, 0, 0, 4, 109, 111, 111, 118]), ''],
  ];
  for (const [name, bytes, expected] of cases) {
    assert.equal(mediaSourceType(bytes), expected, name);
  }
});
