// Progressive JPEGs of many scans in few bytes, as a planted file is made:
// one DC scan, then scans whose every block is skipped by end-of-band runs,
// each still a pass of the decoder over every block of its component. The
// decoders warn of the progression and decode it all the same.
//
//   node plantedJpeg.mjs <out.jpg> <width> <height> <scans> [components] [refine]
//
// components 1 (grey) or 3 (4:2:0); refine: the runs are refinement scans,
// which look at each of a block's coefficients again (the dearest kind).
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

function segment(marker, body) {
  const length = body.length + 2;
  return Buffer.concat([Buffer.from([0xff, marker, length >> 8, length & 0xff]), Buffer.from(body)]);
}

// MSB-first bit writer with JPEG's byte stuffing.
class Bits {
  constructor() {
    this.bytes = [];
    this.value = 0;
    this.count = 0;
  }
  put(value, length) {
    for (let i = length - 1; i >= 0; i--) {
      this.value = (this.value << 1) | ((value >> i) & 1);
      if (++this.count === 8) this.flushByte();
    }
  }
  flushByte() {
    this.bytes.push(this.value);
    if (this.value === 0xff) this.bytes.push(0);
    this.value = 0;
    this.count = 0;
  }
  end() {
    if (this.count > 0) this.put(0x7f, 8 - this.count); // pad with ones
    return Buffer.from(this.bytes);
  }
}

const blocks = (pixels, sampling, maxSampling) => Math.ceil(Math.ceil((pixels * sampling) / maxSampling) / 8);

// The file's bytes.
export function plantedJpeg(width, height, scans, { components = 3, refine = false } = {}) {
  const comps = components === 1 ? [{ id: 1, h: 1, v: 1 }] : [{ id: 1, h: 2, v: 2 }, { id: 2, h: 1, v: 1 }, { id: 3, h: 1, v: 1 }];
  const hMax = Math.max(...comps.map((c) => c.h));
  const vMax = Math.max(...comps.map((c) => c.v));
  const parts = [Buffer.from([0xff, 0xd8])];
  parts.push(segment(0xdb, [0x00, ...new Array(64).fill(1)]));
  const sof = [8, height >> 8, height & 0xff, width >> 8, width & 0xff, comps.length];
  for (const c of comps) sof.push(c.id, (c.h << 4) | c.v, 0);
  parts.push(segment(0xc2, sof));
  // DC: one code "0" for a difference of category 0. AC: the 4-bit code r
  // for EOBr, a run of 2^r + r more bits of blocks.
  const eobs = Array.from({ length: 15 }, (_, r) => r << 4);
  parts.push(segment(0xc4, [0x00, 1, ...new Array(15).fill(0), 0x00, 0x10, 0, 0, 0, 15, ...new Array(12).fill(0), ...eobs]));

  // DC first scan over all components, interleaved: one bit a block.
  const mcus = Math.ceil(width / (8 * hMax)) * Math.ceil(height / (8 * vMax));
  const perMcu = comps.reduce((n, c) => n + c.h * c.v, 0);
  parts.push(segment(0xda, [comps.length, ...comps.flatMap((c) => [c.id, 0x00]), 0, 0, 0x00]));
  const dc = new Bits();
  for (let i = 0; i < mcus * perMcu; i++) dc.put(0, 1);
  parts.push(dc.end());

  // The rest: each on the biggest component, its blocks in runs of at most 32767.
  const biggest = comps[0];
  const count = blocks(width, biggest.h, hMax) * blocks(height, biggest.v, vMax);
  for (let s = 1; s < scans; s++) {
    parts.push(segment(0xda, [1, biggest.id, 0x00, 1, 63, refine ? 0x10 : 0x00]));
    const run = new Bits();
    for (let left = count; left > 0; ) {
      const n = Math.min(left, 32767);
      const r = 31 - Math.clz32(n);
      run.put(r, 4);
      run.put(n - (1 << r), r);
      left -= n;
    }
    parts.push(run.end());
  }
  parts.push(Buffer.from([0xff, 0xd9]));
  return Buffer.concat(parts);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [out, width, height, scans, components = '3', refine = ''] = process.argv.slice(2);
  writeFileSync(out, plantedJpeg(Number(width), Number(height), Number(scans), { components: Number(components), refine: refine === 'refine' }));
}
