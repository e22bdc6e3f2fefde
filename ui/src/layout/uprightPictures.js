// A PNG whose eXIf chunk gives an EXIF orientation shows turned by it in
// Chromium, and KIVO's picture commands (its size, every tool, a render's
// source) take it turned the same way; WebKitGTK, KIVO's window, shows it as
// stored. Where the engine does not turn such a PNG, the page turns each
// picture of the asset route once it has loaded: the orientation is read
// from the chunks before the pixels, as browsers read it, and applied as a
// CSS transform scaled to fit the picture's box. Where the engine turns it
// nothing is read or changed.

// Reading stops here: an eXIf chunk counts only before the pixels, and a
// real picture's chunks before them (colour profile, texts) are far smaller.
const kMaxHeadBytes = 64 << 20;
// A real eXIf chunk holds what a JPEG's APP1 segment does (under 64 KiB).
const kMaxExifBytes = 1 << 20;
const kSignature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const kOrientationTag = 0x0112;
const kShort = 3;

let crcTable;
function crc32(bytes) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (const b of bytes) crc = crcTable[(crc ^ b) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

/**
 * The orientation (1 to 8) an EXIF block (a TIFF header and its
 * directories, as a PNG's eXIf chunk holds it) asks for: the first
 * directory's Orientation when it is one SHORT from 1 to 8; 1 otherwise.
 */
export function exifBlockOrientation(block) {
  if (block.length < 8) return 1;
  const view = new DataView(block.buffer, block.byteOffset, block.byteLength);
  const order = String.fromCharCode(block[0], block[1]);
  if (order !== 'II' && order !== 'MM') return 1;
  const little = order === 'II';
  if (view.getUint16(2, little) !== 42) return 1;
  const directory = view.getUint32(4, little);
  if (directory > block.length - 2) return 1;
  const entries = view.getUint16(directory, little);
  for (let i = 0, at = directory + 2; i < entries && at + 12 <= block.length; i++, at += 12) {
    if (view.getUint16(at, little) !== kOrientationTag) continue;
    if (view.getUint16(at + 2, little) !== kShort || view.getUint32(at + 4, little) !== 1) return 1;
    const value = view.getUint16(at + 8, little);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

/**
 * Reads a file's leading bytes as they arrive: push(bytes) answers the
 * orientation (1 to 8) of a PNG's eXIf chunk before its pixel data once it
 * is known, else null while more is needed. Anything else, a damaged chunk
 * or a head past the bounds is 1. Only the signature, chunk heads and the
 * eXIf chunk are kept; other chunks are passed over as they arrive.
 */
export function pngOrientationReader() {
  let read = 0; // bytes taken so far
  let want = 8; // bytes of the current piece still to come
  let kept = []; // the current piece's bytes, unless it is skipped
  let piece = 'signature'; // 'signature' | 'head' | 'skip' | 'exif'
  let decided = null;

  function finish(orientation) {
    decided = orientation;
    return decided;
  }

  function pieceDone(bytes) {
    if (piece === 'signature') {
      if (kSignature.some((b, i) => bytes[i] !== b)) return finish(1);
      piece = 'head';
      want = 8;
      return null;
    }
    if (piece === 'head') {
      const length = new DataView(bytes.buffer, bytes.byteOffset, 8).getUint32(0);
      const type = String.fromCharCode(...bytes.subarray(4, 8));
      if (type === 'IDAT' || type === 'IEND' || length > 0x7fffffff) return finish(1);
      if (type === 'eXIf' && length <= kMaxExifBytes) {
        piece = 'exif';
        kept = [bytes.subarray(4, 8)]; // the type joins the data in the CRC
      } else {
        piece = 'skip';
      }
      want = length + 4; // the data and its CRC
      return null;
    }
    if (piece === 'exif') {
      const data = bytes.subarray(4, bytes.length - 4);
      const crc = new DataView(bytes.buffer, bytes.byteOffset + bytes.length - 4, 4).getUint32(0);
      // A damaged eXIf chunk is passed over, as the PNG readers pass it over.
      if (crc32(bytes.subarray(0, bytes.length - 4)) === crc) return finish(exifBlockOrientation(data));
    }
    piece = 'head';
    want = 8;
    return null;
  }

  function joined() {
    if (kept.length === 1) return kept[0];
    const total = kept.reduce((n, part) => n + part.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const part of kept) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }

  return {
    push(bytes) {
      if (decided !== null) return decided;
      let at = 0;
      while (at < bytes.length) {
        if (read >= kMaxHeadBytes) return finish(1);
        const take = Math.min(want, bytes.length - at, kMaxHeadBytes - read);
        if (piece !== 'skip') kept.push(bytes.subarray(at, at + take));
        at += take;
        read += take;
        want -= take;
        if (want > 0) continue;
        const whole = piece === 'skip' ? null : joined();
        kept = [];
        if (pieceDone(whole) !== null) return decided;
      }
      return read >= kMaxHeadBytes ? finish(1) : null;
    },
    // The file ended before the answer: it holds no orientation that counts.
    end() {
      return decided ?? finish(1);
    },
  };
}

// 2 x 1 pixels whose eXIf chunk says 6 (turned a quarter clockwise): an
// engine that turns PNGs by it shows 1 x 2.
export const kTurnedProbe =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAGmVYSWZNTQAqAAAACAABARIAAwAAAAEABgAAAAAAANZnS2kAAAANSURBVHjaY/jPAAT/AQcAAf89fYxJAAAAAElFTkSuQmCC';

/** Whether this engine turns a PNG by its eXIf orientation (yes when it cannot be told). */
export function engineTurnsPngs() {
  return new Promise((resolve) => {
    const probe = new Image();
    probe.onload = () => resolve(!(probe.naturalWidth === 2 && probe.naturalHeight === 1));
    probe.onerror = () => resolve(true);
    probe.src = kTurnedProbe;
  });
}

// The CSS turn that shows stored pixels as each orientation asks.
const kTurns = {
  2: 'scaleX(-1)',
  3: 'rotate(180deg)',
  4: 'scaleY(-1)',
  5: 'rotate(90deg) scaleY(-1)',
  6: 'rotate(90deg)',
  7: 'rotate(90deg) scaleX(-1)',
  8: 'rotate(-90deg)',
};

/**
 * The transform that shows a picture laid out `width` x `height` (its
 * stored sides) turned by `orientation`. A turn that swaps the sides is
 * scaled so the turned picture fits `room` (its box's inner size) and is
 * never larger than the picture itself (`natural`, its stored size).
 */
export function uprightTransform(orientation, width, height, room, natural) {
  const turn = kTurns[orientation];
  if (!turn) return '';
  if (orientation < 5 || !width || !height) return turn;
  const scale = Math.min(room.width / height, room.height / width, natural.height / height);
  return `${turn} scale(${Number.isFinite(scale) && scale > 0 ? scale : 1})`;
}

const turned = new Map(); // picture the page turns -> the box it fits
let refit;

function fit(img) {
  const box = img.parentElement;
  img.style.transform = uprightTransform(
    Number(img.dataset.upright),
    img.offsetWidth,
    img.offsetHeight,
    { width: box?.clientWidth ?? 0, height: box?.clientHeight ?? 0 },
    { width: img.naturalWidth, height: img.naturalHeight },
  );
}

// Stops watching a picture no longer turned, and its box unless another uses it.
function forget(img) {
  const box = turned.get(img);
  turned.delete(img);
  refit.unobserve(img);
  if (box && ![...turned.values()].includes(box)) refit.unobserve(box);
}

function show(img, orientation) {
  if (orientation === 1) {
    if (!img.dataset.upright) return;
    delete img.dataset.upright;
    img.style.transform = '';
    if (turned.has(img)) forget(img);
    return;
  }
  img.dataset.upright = String(orientation);
  fit(img);
  if (turned.has(img) || typeof ResizeObserver === 'undefined') return;
  // The turn follows the picture's box as the panes and the window change size.
  refit ??= new ResizeObserver(() => {
    for (const each of [...turned.keys()]) {
      if (each.isConnected) fit(each);
      else forget(each);
    }
  });
  turned.set(img, img.parentElement);
  refit.observe(img);
  if (img.parentElement) refit.observe(img.parentElement);
}

async function orientationAt(address) {
  const response = await fetch(address, { cache: 'force-cache' });
  if (!response.ok || !response.body) return 1;
  const reader = pngOrientationReader();
  const stream = response.body.getReader();
  try {
    for (;;) {
      const { done, value } = await stream.read();
      if (done) return reader.end();
      const orientation = reader.push(value);
      if (orientation !== null) return orientation;
    }
  } finally {
    stream.cancel().catch(() => {});
  }
}

async function pictureLoaded(img) {
  if (!(img instanceof HTMLImageElement)) return;
  const address = img.currentSrc;
  if (new URL(address, location.href).pathname !== '/asset') return;
  let orientation = 1;
  try {
    orientation = await orientationAt(address);
  } catch {
    // Unread: shown as stored.
  }
  // A newer load of the element answers for itself.
  if (img.currentSrc === address) show(img, orientation);
}

/** Turns the asset route's pictures by their PNG eXIf orientation where the engine does not. */
export async function showPngsUprightWhereTheEngineDoesNot() {
  if (typeof document === 'undefined' || (await engineTurnsPngs())) return;
  document.addEventListener('load', (event) => pictureLoaded(event.target), true);
  // Pictures that loaded while the engine was asked.
  for (const img of document.images) {
    if (img.complete && img.naturalWidth > 0) pictureLoaded(img);
  }
}
