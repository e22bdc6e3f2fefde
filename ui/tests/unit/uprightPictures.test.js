// A PNG's eXIf orientation as the page reads it where the engine does not
// turn such a PNG: the blocks KIVO's own reader takes or ignores, the chunks
// that count (before the pixels, undamaged), any split of the bytes as they
// arrive, bounded reading of hostile heads, and the turn that fits a box.
import { describe, it, expect } from 'vitest';
import {
  exifBlockOrientation,
  kTurnedProbe,
  pngOrientationReader,
  uprightTransform,
} from '../../src/layout/uprightPictures.js';

const bytesOf = (...parts) => {
  const out = [];
  for (const part of parts) {
    if (typeof part === 'string') for (let i = 0; i < part.length; i++) out.push(part.charCodeAt(i));
    else for (const b of part) out.push(b);
  }
  return new Uint8Array(out);
};
const u16 = (v, big) => (big ? [v >> 8, v & 0xff] : [v & 0xff, v >> 8]);
const u32 = (v, big) => {
  const b = [(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
  return big ? b : b.reverse();
};

// A TIFF block whose first directory holds the orientation and a resolution
// unit, in either byte order (as KIVO's reader tests build it).
function tiffBlock(orientation, big) {
  const entry = (tag, value) => [...u16(tag, big), ...u16(3, big), ...u32(1, big), ...u16(value, big), 0, 0];
  return bytesOf(big ? 'MM\0*' : 'II*\0', u32(8, big), u16(2, big), entry(0x0112, orientation), entry(0x0128, 2), u32(0, big));
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? 0xedb88320 ^ (crc >>> 1) : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
const chunk = (type, data, { damaged = false } = {}) => {
  const body = bytesOf(type, data);
  return bytesOf(u32(data.length, true), body, u32((crc32(body) ^ (damaged ? 1 : 0)) >>> 0, true));
};
const kSignature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const kHeader = chunk('IHDR', [...u32(4, true), ...u32(3, true), 8, 2, 0, 0, 0]);
const png = (...chunks) => bytesOf(kSignature, kHeader, ...chunks, chunk('IDAT', [1, 2, 3]), chunk('IEND', []));

// The answer for `bytes` arriving in pieces of the given sizes (cycled).
function readInPieces(bytes, sizes) {
  const reader = pngOrientationReader();
  for (let at = 0, i = 0; at < bytes.length; i++) {
    const size = sizes[i % sizes.length];
    const answer = reader.push(bytes.subarray(at, at + size));
    if (answer !== null) return answer;
    at += size;
  }
  return reader.end();
}

describe('EXIF block', () => {
  it('reads the first directory\'s Orientation in either byte order', () => {
    for (let o = 1; o <= 8; o++) {
      expect(exifBlockOrientation(tiffBlock(o, true))).toBe(o);
      expect(exifBlockOrientation(tiffBlock(o, false))).toBe(o);
    }
  });

  const six = tiffBlock(6, false);
  const longValue = six.slice();
  longValue[10 + 2] = 4;
  it.each([
    ['empty', new Uint8Array()],
    ['zero', tiffBlock(0, true)],
    ['nine', tiffBlock(9, true)],
    ['large', tiffBlock(0xffff, false)],
    ['cut in the directory', six.subarray(0, 16)],
    ['cut in the header', six.subarray(0, 5)],
    ['not TIFF', bytesOf('JFIF and something else entirely')],
    ['a LONG', longValue],
    ['a directory past the end', bytesOf('II*\0', u32(4000, false), u16(1, false))],
    ['more entries said than there are', bytesOf('MM\0*', u32(8, true), u16(0xffff, true))],
  ])('%s is no orientation', (_what, block) => {
    expect(exifBlockOrientation(block)).toBe(1);
  });
});

describe('PNG chunks', () => {
  const text = chunk('tEXt', bytesOf('Comment\0', 'x'.repeat(100000)));
  it.each([
    ['eXIf right after the header', png(chunk('eXIf', tiffBlock(6, true))), 6],
    ['eXIf after a long text', png(text, chunk('eXIf', tiffBlock(8, false))), 8],
    ['no eXIf', png(text), 1],
    ['eXIf after the pixels', bytesOf(kSignature, kHeader, chunk('IDAT', [1]), chunk('eXIf', tiffBlock(6, true)), chunk('IEND', [])), 1],
    ['a damaged eXIf', png(chunk('eXIf', tiffBlock(6, true), { damaged: true })), 1],
    ['a damaged eXIf, then a whole one', png(chunk('eXIf', tiffBlock(6, true), { damaged: true }), chunk('eXIf', tiffBlock(3, true))), 3],
    ['the first of two', png(chunk('eXIf', tiffBlock(5, true)), chunk('eXIf', tiffBlock(7, true))), 5],
    ['an empty eXIf', png(chunk('eXIf', [])), 1],
    ['a JPEG', bytesOf([0xff, 0xd8, 0xff, 0xe1], 'Exif\0\0', tiffBlock(6, true)), 1],
    ['cut before the eXIf ends', png(chunk('eXIf', tiffBlock(6, true))).subarray(0, 8 + 25 + 20), 1],
  ])('%s', (_what, bytes, orientation) => {
    for (const sizes of [[bytes.length], [1], [7, 3, 1000], [8], [13, 4096]]) {
      expect(readInPieces(bytes, sizes), `pieces ${sizes}`).toBe(orientation);
    }
  });

  it('the engine probe is a 2 x 1 PNG whose eXIf says 6', () => {
    const bytes = Uint8Array.from(atob(kTurnedProbe.split(',')[1]), (c) => c.charCodeAt(0));
    const view = new DataView(bytes.buffer);
    expect([view.getUint32(16), view.getUint32(20)]).toEqual([2, 1]);
    expect(readInPieces(bytes, [bytes.length])).toBe(6);
  });

  it('stops reading a hostile head at its bound', () => {
    // A text chunk that says it is 2 GiB, then zeros for ever: the answer
    // comes after 64 MiB, with nothing kept of what was passed over.
    const reader = pngOrientationReader();
    expect(reader.push(bytesOf(kSignature, u32(0x7fffffff, true), 'tEXt'))).toBeNull();
    const zeros = new Uint8Array(1 << 20);
    let pushed = 0;
    let answer = null;
    while (answer === null && pushed < 80) {
      answer = reader.push(zeros);
      pushed += 1;
    }
    expect(answer).toBe(1);
    expect(pushed).toBeLessThanOrEqual(64);
    // An eXIf chunk past the size a real one has is passed over.
    expect(readInPieces(png(chunk('eXIf', new Uint8Array((1 << 20) + 1))), [65536])).toBe(1);
    // 64 MiB read through: a hang's bound, not a speed's, for a machine whose every core is busy.
  }, 120_000);

  it('any damage to a PNG head answers 1 to 8, the same however it arrives', () => {
    const base = png(chunk('iCCP', bytesOf('icc\0\0', [1, 2, 3])), chunk('eXIf', tiffBlock(6, false)));
    let seed = 7;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) >>> 0;
      return seed % n;
    };
    for (let round = 0; round < 3000; round++) {
      const bytes = base.slice(0, random(base.length + 1));
      for (let flips = random(4); flips >= 0; flips--) bytes[random(bytes.length || 1)] = random(256);
      const whole = readInPieces(bytes, [bytes.length || 1]);
      expect(whole).toBeGreaterThanOrEqual(1);
      expect(whole).toBeLessThanOrEqual(8);
      expect(readInPieces(bytes, [1 + random(9)])).toBe(whole);
    }
  });
});

describe('the turn', () => {
  const room = { width: 800, height: 600 };
  const phone = { width: 4032, height: 3024 };
  it.each([
    ['as stored', 1, 800, 600, room, phone, ''],
    ['mirrored', 2, 800, 600, room, phone, 'scaleX(-1)'],
    ['upside down', 3, 800, 600, room, phone, 'rotate(180deg)'],
    ['flipped', 4, 800, 600, room, phone, 'scaleY(-1)'],
    // A landscape-stored portrait filling its pane stands in it at its full height.
    ['a quarter clockwise, filling the pane', 6, 800, 600, room, phone, 'rotate(90deg) scale(0.75)'],
    ['a quarter back, filling the pane', 8, 800, 600, room, phone, 'rotate(-90deg) scale(0.75)'],
    ['transposed in a wide pane', 5, 400, 300, room, phone, 'rotate(90deg) scaleY(-1) scale(1.5)'],
    ['transversed in a tall pane', 7, 400, 300, { width: 300, height: 1000 }, phone, 'rotate(90deg) scaleX(-1) scale(1)'],
    // A small picture is never shown larger than it is.
    ['a small picture', 6, 40, 24, room, { width: 40, height: 24 }, 'rotate(90deg) scale(1)'],
    ['not laid out yet', 6, 0, 0, room, phone, 'rotate(90deg)'],
    ['in a box with no size', 6, 800, 600, { width: 0, height: 0 }, phone, 'rotate(90deg) scale(1)'],
  ])('%s', (_what, orientation, width, height, box, natural, transform) => {
    expect(uprightTransform(orientation, width, height, box, natural)).toBe(transform);
  });
});
