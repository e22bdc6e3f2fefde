// The model manager's rules as plain functions: the pipeline a hub model
// record suggests, what "Load Finetune" writes into the form, the draft
// box's record and pipeline choice, byte sizes, and what a failed hub
// command shows.

/** The pipeline id a hub model record suggests, or '' for none. */
export function detectPipeline(model) {
  if (!model) return '';
  const quantized = model.gguf != null;
  const className = model.config?.diffusers?._class_name;
  if (className != null) {
    if (className === 'StableDiffusionXLPipeline') return 'SDXL';
    if (className === 'FluxPipeline') return quantized ? 'FLUX_DEV_Q' : 'FLUX_DEV';
    if (className === 'StableDiffusion3Pipeline') return 'SD35_LARGE';
    return '';
  }
  if (model.gguf?.architecture === 'flux') return 'FLUX_DEV_Q';
  const tags = model.tags ?? [];
  if (tags.length && tags.some((t) => t === 'flux' || String(t).toLowerCase().includes('flux')))
    return quantized ? 'FLUX_DEV_Q' : 'FLUX_DEV';
  const schnell =
    String(model.id ?? '').toLowerCase().includes('schnell') ||
    (model.siblings ?? []).some((s) => String(s.rfilename ?? '').toLowerCase().includes('schnell'));
  if (schnell) return quantized ? 'FLUX_SCHNELL_Q' : 'FLUX_SCHNELL';
  return '';
}

/** The form changes of "Load Finetune". */
export function finetuneChanges({ modelId, pipeline, modelfile, shownRepo }) {
  const out = { repofiles: modelfile ? [modelfile] : [] };
  if (modelId && pipeline) {
    out.reponame = modelId;
    out.pipeline = pipeline;
    if (pipeline.startsWith('FLUX')) {
      Object.assign(out, { steps: pipeline.includes('SCHNELL') ? 5 : 30, guidance: 1, time_shift: 1.15, scheduler: 'EXPONENTIAL' });
    } else if (pipeline.startsWith('SD3')) {
      Object.assign(out, { steps: 40, guidance: 4, time_shift: 3, scheduler: 'LINEAR' });
    } else if (pipeline === 'SDXL') {
      Object.assign(out, { scheduler: 'KIVO_V1', bitdepth: 16, steps: 30 });
    }
  }
  if (pipeline === 'SDXL') Object.assign(out, { reponame: shownRepo, pipeline: 'SDXL', guidance: 5, scheduler: 'KIVO_V1' });
  return out;
}

/** Whether the form's LoRA list already holds this file of this repository. */
export function loraActive(loras, repo, file) {
  const r = String(repo).toLowerCase();
  const f = String(file).toLowerCase();
  return (loras ?? []).some((l) => String(l.repo ?? '').toLowerCase() === r && (l.files ?? []).some((x) => String(x).toLowerCase() === f));
}

/** 1 kB = 1000 B, at most two fraction digits. */
export function formatBytes(n) {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let v = Number(n ?? 0);
  let i = 0;
  while (Math.abs(v) >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return `${Number(v.toFixed(2)).toLocaleString(undefined, { maximumFractionDigits: 2 })} ${units[i]}`;
}

/** Progress in percent from the local and remote sizes (or a download event). */
export function fileProgress(localSize, remoteSize) {
  if (localSize == null || !remoteSize) return 0;
  return Math.min(1, localSize / remoteSize) * 100;
}

const firstBreakToSpace = (text) => String(text ?? '').replace('\n', ' ');

/** The record the draft box sends. */
export function draftRecord(g, modelfile) {
  const { created, id, ...rest } = g;
  const out = { ...rest, status: 'QUEUED', pos: firstBreakToSpace(g.pos), neg: firstBreakToSpace(g.neg) };
  delete out.created;
  delete out.id;
  if (g.img2img) out.img2img = g.img2img;
  else delete out.img2img;
  if (modelfile) out.repofiles = [modelfile];
  return out;
}

/** Changes the draft box's pipeline select makes. */
export function draftPipelineChanges(current, chosen) {
  const cur = current ?? '';
  if (chosen.startsWith('FLUX') && !cur.startsWith('FLUX'))
    return { steps: chosen.includes('SCHNELL') ? 5 : 50, guidance: 1, time_shift: 1.15, scheduler: 'EXPONENTIAL', pipeline: chosen };
  if (chosen.startsWith('SD3') && !cur.startsWith('SD3'))
    return { steps: 40, guidance: 4, time_shift: 3, scheduler: 'LINEAR', pipeline: chosen };
  const out = {};
  if (chosen === 'SDXL' && cur !== 'SDXL') Object.assign(out, { scheduler: 'KIVO_V1', bitdepth: 16, steps: 28 });
  out.pipeline = chosen;
  return out;
}

/** The queue entry the box follows: by output path (local) or id (network). */
export function followedEntry(queue, followed) {
  if (!followed) return undefined;
  return (queue ?? []).find((r) => (followed.id != null ? r.id === followed.id : r.filename === followed.filename));
}

/** The presets once each: one card per repository and file. */
export function distinctCheckpoints(presets) {
  const seen = new Set();
  return presets.filter((m) => {
    const key = `${m.reponame}\n${m.modelfiles?.[0] ?? ''}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** What the model browser shows when a hub command failed: that KIVO is offline, or the answer as it came. */
export function hubFailureText(error) {
  const text = String(error?.message ?? error ?? '');
  if (text.includes('HF_HUB_OFFLINE')) return 'Offline: KIVO does not reach the Hugging Face HUB (HF_HUB_OFFLINE is set).';
  return `The Hugging Face HUB did not answer: ${text}`;
}
