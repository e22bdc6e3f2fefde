// The Generate form's rules as plain functions over the form record: what a
// pipeline or model choice changes, size entry, styles, LoRA lists and the
// record a submission sends. The form component only applies their results.
import { modelPresets, schedulerOptions, loraPresets, estimateTokens, promptTokenLimit, resolutionOptions } from '../state/presets.js';

export const MAX_SUBMITTED_STEPS = 250;

export const isFlowPipeline = (r) => /^(FLUX|SD3|Z-IMAGE)/.test(r?.pipeline ?? '');
export const isDiffusersPipeline = (r) => (r?.pipeline ?? '').startsWith('DIFFUSERS');
export const isVideoPipeline = (r) => {
  const p = (r?.pipeline ?? '').toLowerCase();
  return p.includes('wan_2.2') || p.includes('ltx2');
};
export const isTurboZImageModel = (r) => (r?.reponame ?? '').toLowerCase().includes('z-image-turbo');
export const isDiffusersFluxModel = (r) => isDiffusersPipeline(r) && (r?.reponame ?? '').toLowerCase().includes('flux');
export const showsBitDepth = (r) => !/^(FLUX|SD3|DIFFUSERS|Z-IMAGE)/.test(r?.pipeline ?? '');

/** Width typed as v with previous width p: the next multiple of 16 in the direction of travel. */
export function roundWidth(v, previous) {
  const p = previous ?? 1024;
  const r = v % 16;
  if (r === 0) return v;
  return v > p ? v + (16 - r) : v - r;
}

export function megapixels(r) {
  return ((r?.width ?? 0) * (r?.height ?? 1)) / 1e6;
}

export function aspectRatio(r) {
  return (r?.width ?? 0) / (r?.height ?? 1);
}

/** Width and height for m megapixels at the record's aspect ratio, multiples of 16. */
export function sizeForMegapixels(m, r) {
  const a = aspectRatio(r);
  const area = m * 1e6;
  let h = Math.floor(Math.sqrt(area / a));
  const rest = h % 16;
  if (rest !== 0) h = 16 - rest < rest ? h + (16 - rest) : h - rest;
  let w = Math.floor(area / h);
  w -= w % 16;
  return { width: w, height: h };
}

export function swappedSize(r) {
  return { width: r?.height ?? 0, height: r?.width ?? 0 };
}

/** "1152x640" → {width: 1152, height: 640}. */
export function parseResolution(text) {
  const [w, h] = String(text).split('x').map((n) => parseInt(n, 10));
  return { width: w, height: h };
}

/** The size preset the record's size is, or null (the RES placeholder shows). */
export function resolutionOf(r, options = resolutionOptions) {
  const text = `${r?.width}x${r?.height}`;
  return options.includes(text) ? text : null;
}

export function tokenReadout(r) {
  const count = estimateTokens(r?.pos ?? '');
  const limit = promptTokenLimit(r?.pipeline);
  return { count, limit, over: count > limit };
}

// ---- styles -----------------------------------------------------------------

function removeFirst(text, part) {
  if (part === '') return text;
  const at = text.indexOf(part);
  return at < 0 ? text : text.slice(0, at) + text.slice(at + part.length);
}

export function styleApplied(text, style) {
  const t = text ?? '';
  return t.includes(style.post) && t.includes(style.pre);
}

/** Takes an applied style out of the prompt, or wraps the prompt in it. */
export function toggleStyleText(text, style) {
  const t = text ?? '';
  if (styleApplied(t, style)) return removeFirst(removeFirst(t, style.pre), style.post);
  return style.pre + t + style.post;
}

// ---- pipeline and model ---------------------------------------------------

/**
 * The changes a pipeline choice makes to the record, or null when the id is
 * the record's own. `showAdvanced` tells whether the advanced controls open.
 */
export function pipelineChange(record, id) {
  if (id === record.pipeline) return null;
  const old = record.pipeline ?? '';
  const c = { pipeline: id, repofiles: [], loras: [], frames: 0 };
  let showAdvanced = false;
  const now = () => ({ ...record, ...c });
  const firstPreset = () => modelPresets(now())[0];

  if (id.startsWith('FLUX') && !old.startsWith('FLUX')) {
    Object.assign(c, {
      steps: id.includes('SCHNELL') ? 5 : 50,
      img2img_mode: 'Classic',
      guidance: 1,
      time_shift: 1.15,
      scheduler: 'EXPONENTIAL',
    });
    c.reponame = firstPreset().reponame;
  } else if (id.startsWith('SD3') && !old.startsWith('SD3')) {
    Object.assign(c, { steps: 40, guidance: 4, time_shift: 3, scheduler: 'LINEAR', img2img_mode: 'Classic' });
    c.reponame = firstPreset().reponame;
  } else if (id === 'SDXL') {
    Object.assign(c, { bitdepth: 16, img2img_mode: 'Classic' });
    c.reponame = firstPreset().reponame;
  } else if (id === 'DIFFUSERS_WAN_2.2') {
    showAdvanced = true;
    c.reponame = firstPreset().reponame;
    Object.assign(c, {
      img2img_mode: 'Guide',
      img2img2_mode: 'Guide',
      steps: 30,
      guidance: 4.2,
      scheduler: schedulerOptions(id)[0],
      frames: 24,
    });
  } else if (id.startsWith('DIFFUSERS')) {
    showAdvanced = true;
    c.reponame = firstPreset().reponame;
    Object.assign(c, {
      img2img_mode: 'Guide',
      img2img2_mode: 'Guide',
      steps: 40,
      guidance: 3,
      scheduler: schedulerOptions(id)[0],
    });
  } else {
    c.reponame = firstPreset().reponame;
  }
  c.repofiles = [...firstPreset().modelfiles];

  if (id.includes('Z-IMAGE')) {
    Object.assign(c, { img2img_mode: 'Classic', img2img2_mode: 'Classic', time_shift: 3 });
    const turbo = (c.reponame ?? '').toLowerCase().includes('turbo');
    Object.assign(c, turbo ? { steps: 9, guidance: 1 } : { steps: 50, guidance: 4 });
  }
  return { changes: c, showAdvanced };
}

/** The changes a model preset choice makes to the record. */
export function modelChange(record, preset) {
  const files = preset.modelfiles ?? [];
  const c = { repofiles: typeof files[0] === 'string' && files[0] !== '' ? [...files] : [] };
  if (preset.reponame === record.reponame) return c;
  const pipeline = record.pipeline ?? '';
  const repo = preset.reponame ?? '';
  if (pipeline.startsWith('SD3') && repo.includes('turbo')) {
    Object.assign(c, { steps: 4, guidance: 1 });
  } else if (pipeline.startsWith('FLUX')) {
    // the FLUX pipelines keep their steps and guidance
  } else if (pipeline.includes('DIFFUSERS')) {
    Object.assign(c, repo.toLowerCase().includes('turbo') ? { guidance: 1, steps: 9 } : { guidance: 4, steps: 40 });
  }
  if (pipeline.startsWith('DIFFUSERS')) c.img2img_mode = 'Guide';
  if (repo.includes('schnell')) c.steps = 5;
  c.reponame = repo;
  return c;
}

/** "TIME SHIFT" label reset: 1.15 for the FLUX pipelines, 3 for the others. */
export function timeShiftResetValue(pipeline) {
  return (pipeline ?? '').startsWith('FLUX') ? 1.15 : 3;
}

/** "repo / file" as the selectors show a preset. */
export function presetLabel(preset) {
  const file = preset?.modelfiles?.[0];
  return `${preset?.reponame ?? ''} / ${file ?? ''}`;
}

// ---- LoRAs -----------------------------------------------------------------

/** The presets of the record's pipeline followed by the loras folder's files. */
export function loraOptionsWith(record, paths) {
  const local = (paths ?? [])
    .map((p) => String(p).slice(String(p).lastIndexOf('/') + 1))
    .filter((name) => name !== '')
    .map((name) => ({ reponame: 'LOCAL', modelfiles: [name] }));
  return [...loraPresets(record), ...local];
}

/** Choosing a LoRA entry: appended with strength 1; an entry without a file clears the list. */
export function lorasAfterChoice(loras, entry) {
  const file = entry?.modelfiles?.[0];
  if (typeof file !== 'string' || file === '') return [];
  return [...(loras ?? []), { repo: entry.reponame, files: [...entry.modelfiles], strength: 1 }];
}

export function lorasWithStrength(loras, index, strength) {
  return (loras ?? []).map((l, i) => (i === index ? { ...l, strength } : l));
}

export function lorasWithout(loras, index) {
  return (loras ?? []).filter((_, i) => i !== index);
}

// ---- submission ------------------------------------------------------------

/** The first line break becomes one blank; later ones stay. */
export function firstLineBreakToBlank(text) {
  return String(text ?? '').replace(/\r\n|\n|\r/, ' ');
}

const passedKeys = [
  'seed',
  'width',
  'height',
  'guidance',
  'steps',
  'img2img',
  'img2imgstrength',
  'img2img_mode',
  'img2img2',
  'img2img2strength',
  'img2img2_mode',
  'reponame',
  'repofiles',
  'pipeline_repo',
  'pipeline_name',
  'loras',
  'bitdepth',
  'eta',
  'pipeline',
  'mean',
  'stdev',
  'step_blend_factor',
  'step_blend_count',
  'time_shift',
  'implicit_steps',
  'scheduler',
  'start_noise',
  'step_noise',
  'noise_divergence',
  'frames',
];

const copy = (v) => (v !== null && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v);

/**
 * The render record a submission sends: status "QUEUED", steps capped, no
 * id, notes, times, output file, step or json_data; fields without a value
 * left out, empty image sources too.
 */
export function renderRecordFrom(record) {
  const out = {
    status: 'QUEUED',
    pos: firstLineBreakToBlank(record.pos ?? ''),
    neg: firstLineBreakToBlank(record.neg ?? ''),
  };
  for (const key of passedKeys) {
    let value = record[key];
    if (value === undefined || value === null) continue;
    if ((key === 'img2img' || key === 'img2img2') && value === '') continue;
    if (key === 'steps' && value > MAX_SUBMITTED_STEPS) value = MAX_SUBMITTED_STEPS;
    out[key] = copy(value);
  }
  return out;
}

// ---- keyboard navigation ---------------------------------------------------

/**
 * The render file that Down, Up, Home or End picks: from the record's file
 * (or the viewer's image when it is open), wrapping at both ends.
 */
export function renderFileFor(key, files, filename, viewerImage) {
  if (!files.length) return undefined;
  if (key === 'Home') return files[0];
  if (key === 'End') return files[files.length - 1];
  let target = viewerImage || files[0];
  const at = files.indexOf(filename);
  if (at >= 0) {
    const step = key === 'ArrowDown' ? 1 : -1;
    target = files[(at + step + files.length) % files.length];
  }
  return target;
}
