import { describe, expect, it } from 'vitest';
import { stepText, networkStepText, progressFraction, reconciledList, networkSearches, cardBackground, projectLabel } from '../../src/queue/queueRules.js';
import { resizeForWidth, resizeForHeight, sizeMarks, currentSizeLine, newSizeLine, paneFileName, normalizeLoadedRecord, sourceModeFor } from '../../src/generate/imageRules.js';
import { detectPipeline, finetuneChanges, loraActive, formatBytes, draftRecord, draftPipelineChanges, followedEntry, hubFailureText } from '../../src/models/hubRules.js';
import { centsFromInput, centsText, canContinue, balanceText, adminList } from '../../src/account/money.js';
import { progressTracker } from '../../src/account/updater.js';
import { workerCreateArgs, nextWorkerForm, memoryText, workerRowName, machineIdText, uptimeText, isFarmAdmin, offersLocalSetup } from '../../src/network/networkRules.js';

describe('queue card step text and progress', () => {
  const classic = { img2img: '/a.png', steps: 32, img2img_mode: 'Classic', img2imgstrength: 0.5, pipeline: 'SDXL' };
  it.each([
    ['classic img2img at step 20', { ...classic, step: 20 }, '4 / 16 Steps', 0.25],
    ['classic before its first step', { ...classic }, '16 Steps', 0],
    ['DIFFUSERS counts every step', { ...classic, pipeline: 'DIFFUSERS_QWEN_IMAGE', step: 20 }, '20 / 32 Steps', 20 / 32],
    ['Guide mode counts every step', { ...classic, img2img_mode: 'Guide', step: 8 }, '8 / 32 Steps', 0.25],
    ['text to image', { steps: 9, step: 3 }, '3 / 9 Steps', 1 / 3],
    ['halves round up', { ...classic, steps: 5, step: 4 }, '1 / 3 Steps', 1 / 3],
  ])('%s', (_, r, text, fraction) => {
    expect(stepText(r)).toBe(text);
    expect(progressFraction(r)).toBeCloseTo(fraction);
  });
  it('network cards show the raw step and steps', () => {
    expect(networkStepText({ ...classic, step: 20 })).toBe('20 / 32 Steps');
    expect(networkStepText({ step: 2 })).toBe('2 /  Steps');
    expect(networkStepText(classic)).toBe('16 Steps');
  });
  it('colours: later rules win, paused over all', () => {
    expect(cardBackground('QUEUED', false)).toBe('rgba(108, 112, 110, 0.19)');
    expect(cardBackground('LOADING', false)).toBe('rgba(190, 203, 255, 0.21)');
    expect(cardBackground('ERROR', false)).toBe('rgba(155,155,25,0.111)');
    expect(cardBackground('ERROR', true)).toBe('rgba(222,228,222,0.4)');
    expect(cardBackground('FINISHED', false)).toBe('rgba(0,0,0,0.9)');
  });
});

describe('list reconciliation by key', () => {
  const a = { id: '1' };
  const b = { id: '2' };
  const c = { id: '3' };
  it('keeps the shown list when the keys are the same', () => {
    const shown = [a, b];
    expect(reconciledList(shown, [{ id: '1', step: 5 }, { id: '2' }], (r) => r.id)).toBe(shown);
  });
  it('replaces it when one render finished and another came (same length)', () => {
    const next = [b, c];
    expect(reconciledList([a, b], next, (r) => r.id)).toBe(next);
  });
  it('a deleted entry leaves at once; an absent answer empties', () => {
    expect(reconciledList([a, b], [b], (r) => r.id)).toEqual([b]);
    expect(reconciledList(['x'], null)).toEqual([]);
  });
  it('network filter lists go in pairs; all off sends empty lists', () => {
    const on = { ACTIVE: true, PAUSED: false, RENDERING: true, FINISHED: false, DOWNLOADED: true, ERROR: false };
    expect(networkSearches(on)).toEqual({ searches: ['ACTIVE', 'RENDERING', 'LOADING', 'QUEUED', 'DOWNLOADED'], searchFields: Array(5).fill('status') });
    expect(networkSearches({})).toEqual({ searches: [], searchFields: [] });
  });
  it('project labels', () => {
    expect(['/', '..', '/home/u/KIVO/renders', '/home/u/KIVO/renders/portraits', 'plain'].map(projectLabel)).toEqual(['/', '..', '/', 'portraits', 'plain']);
  });
  it('the draft box follows its own render only', () => {
    const queue = [{ id: '7', status: 'QUEUED', filename: '/r/a.png' }, { id: 'n1', status: 'NETWORK' }];
    expect(followedEntry(queue, { filename: '/r/a.png' })?.id).toBe('7');
    expect(followedEntry(queue, { id: 'n1' })?.status).toBe('NETWORK');
    expect(followedEntry(queue, { filename: '/r/other.png' })).toBeUndefined();
    expect(followedEntry(queue, undefined)).toBeUndefined();
  });
});

describe('resize dialog', () => {
  const current = { width: 1024, height: 768 };
  it('the lock keeps the ratio', () => {
    expect(resizeForWidth('1000', current, true)).toEqual({ width: 1000, height: 750 });
    expect(resizeForHeight('600', current, true)).toEqual({ width: 800, height: 600 });
    expect(resizeForWidth('1000', current, false)).toEqual({ width: 1000 });
  });
  it.each([
    [1000, 1000, { w16: false, w64: false, h8: true, h64: null }],
    [1024, 768, { w16: true, w64: true, h8: true, h64: true }],
    [1024, 760, { w16: true, w64: true, h8: true, h64: null }],
    [1040, 1024, { w16: true, w64: false, h8: true, h64: true }],
    [1024, 1001, { w16: true, w64: true, h8: null, h64: null }],
  ])('marks for %ix%i', (w, h, marks) => expect(sizeMarks(w, h)).toEqual(marks));
  it('size lines', () => {
    expect(currentSizeLine(1024, 768)).toBe('1024 x 768 = 1.333 0.79MP');
    expect(newSizeLine(1024, 768)).toBe(' 1.333 W/H 0.786 MP');
  });
  it('pane names keep their last 42 characters', () => {
    const long = '/a/' + 'x'.repeat(50) + '.png';
    expect(paneFileName(long)).toHaveLength(42);
    expect(paneFileName(long).endsWith('.png')).toBe(true);
    expect(paneFileName('/a/cat.png')).toBe('cat.png');
  });
  it('dropped records are brought up to date', () => {
    expect(normalizeLoadedRecord({ pipeline: 'DDPM', scheduler: 'x' })).toMatchObject({ pipeline: 'SDXL', scheduler: 'DDPM', img2img2: '' });
    expect(normalizeLoadedRecord({ pipeline: 'SD3', reponame: '3.5-large' })).toMatchObject({ pipeline: 'SD35_LARGE', reponame: 'stabilityai/stable-diffusion-3.5-large', scheduler: 'LINEAR' });
    expect(normalizeLoadedRecord({ pipeline: 'DIFFUSERS', reponame: 'Qwen/Qwen-Image' }).pipeline).toBe('DIFFUSERS_QWEN_IMAGE');
    expect(normalizeLoadedRecord({ pipeline: 'FLUX' })).toMatchObject({ pipeline: 'FLUX_DEV_Q', scheduler: 'EXPONENTIAL' });
    expect(normalizeLoadedRecord({ step_noise: 'Student', step_blend_factor: 0.3, step_blend_count: 0, scheduler: 'kivo_v1' })).toMatchObject({ step_noise: 'StudentT', step_blend_count: 1, scheduler: 'KIVO_V1' });
    expect([sourceModeFor('DIFFUSERS_QWEN_IMAGE'), sourceModeFor('DIFFUSERS_Z-IMAGE'), sourceModeFor('SDXL')]).toEqual(['Guide', 'Classic', 'Classic']);
  });
});

describe('hub rules', () => {
  it.each([
    ['SDXL by class', { config: { diffusers: { _class_name: 'StableDiffusionXLPipeline' } } }, 'SDXL'],
    ['FLUX class with gguf', { config: { diffusers: { _class_name: 'FluxPipeline' } }, gguf: {} }, 'FLUX_DEV_Q'],
    ['FLUX class', { config: { diffusers: { _class_name: 'FluxPipeline' } } }, 'FLUX_DEV'],
    ['SD3 class', { config: { diffusers: { _class_name: 'StableDiffusion3Pipeline' } } }, 'SD35_LARGE'],
    ['other class stops', { config: { diffusers: { _class_name: 'Other' } }, tags: ['flux'] }, ''],
    ['gguf architecture', { gguf: { architecture: 'flux' } }, 'FLUX_DEV_Q'],
    ['tag', { tags: ['text', 'FLUX-lora'] }, 'FLUX_DEV'],
    ['schnell id', { id: 'x/Schnell-fast' }, 'FLUX_SCHNELL'],
    ['schnell file, quantized', { id: 'x/y', gguf: { architecture: 'z' }, siblings: [{ rfilename: 'a-schnell.gguf' }] }, 'FLUX_SCHNELL_Q'],
    ['nothing', { id: 'x/y', tags: [] }, ''],
    ['no record', undefined, ''],
  ])('detectPipeline: %s', (_, model, pipeline) => expect(detectPipeline(model)).toBe(pipeline));
  it('Load Finetune', () => {
    expect(finetuneChanges({ modelId: 'o/f', pipeline: 'FLUX_DEV_Q', modelfile: 'f.gguf', shownRepo: 'o/f' })).toEqual({
      repofiles: ['f.gguf'], reponame: 'o/f', pipeline: 'FLUX_DEV_Q', steps: 30, guidance: 1, time_shift: 1.15, scheduler: 'EXPONENTIAL',
    });
    expect(finetuneChanges({ modelId: 'o/s', pipeline: 'SDXL', modelfile: '', shownRepo: 'o/s' })).toMatchObject({ repofiles: [], pipeline: 'SDXL', guidance: 5, steps: 30, bitdepth: 16 });
  });
  it('LoRA activity ignores case', () => {
    expect(loraActive([{ repo: 'ORG/REPO', files: ['LORA.safetensors'] }], 'org/repo', 'lora.safetensors')).toBe(true);
    expect(loraActive([], 'org/repo', 'lora.safetensors')).toBe(false);
  });
  it('byte sizes', () => {
    expect([0, 999, 1000, 1234567, 4194304].map(formatBytes)).toEqual(['0 B', '999 B', '1 kB', '1.23 MB', '4.19 MB']);
  });
  it.each([
    ['offline, as the hub commands answer', 'request error: outgoing traffic is disabled (HF_HUB_OFFLINE)', 'Offline: KIVO does not reach the Hugging Face HUB (HF_HUB_OFFLINE is set).'],
    ['offline search', 'HTTP error: outgoing traffic is disabled (HF_HUB_OFFLINE)', 'Offline: KIVO does not reach the Hugging Face HUB (HF_HUB_OFFLINE is set).'],
    ['any other answer as it came', 'HTTP error: 503 Service Unavailable', 'The Hugging Face HUB did not answer: HTTP error: 503 Service Unavailable'],
    ['an Error object', new Error('timed out'), 'The Hugging Face HUB did not answer: timed out'],
  ])('a failed hub command: %s', (_, error, text) => {
    expect(hubFailureText(error)).toBe(text);
  });
  it('the draft record', () => {
    const r = draftRecord({ id: '9', created: 'x', status: 'DRAFT', pos: 'a\nb\nc', neg: '', img2img: '', steps: 400 }, 'm.safetensors');
    expect(r).toEqual({ status: 'QUEUED', pos: 'a b\nc', neg: '', steps: 400, repofiles: ['m.safetensors'] });
  });
  it('the draft pipeline select', () => {
    expect(draftPipelineChanges('FLUX_SCHNELL', 'FLUX_DEV')).toEqual({ pipeline: 'FLUX_DEV' });
    expect(draftPipelineChanges('SDXL', 'FLUX_SCHNELL')).toMatchObject({ steps: 5, guidance: 1 });
    expect(draftPipelineChanges('FLUX_DEV', 'SDXL')).toEqual({ scheduler: 'KIVO_V1', bitdepth: 16, steps: 28, pipeline: 'SDXL' });
  });
});

describe('money', () => {
  it.each([
    ['12.345', 1235, '$12.35', true],
    ['', 0, '$0.00', false],
    ['0', 0, '$0.00', false],
    ['0.004', 0, '$0.00', false],
    ['1', 100, '$1.00', true],
  ])('amount %s', (text, cents, shown, ok) => {
    expect(centsFromInput(text)).toBe(cents);
    expect(centsText(centsFromInput(text))).toBe(shown);
    expect(canContinue(centsFromInput(text), false)).toBe(ok);
  });
  it('busy holds Continue back; balance and admin totals', () => {
    expect(canContinue(100, true)).toBe(false);
    expect(balanceText(1234.5)).toBe('$1,234.5');
    const { sorted, total } = adminList([
      { id: 'a', credits: { available: 5 } },
      { id: 'b', credits: { available: 12.5 } },
      { id: 'c', credits: { available: 5 } },
    ]);
    expect(sorted.map((u) => u.id)).toEqual(['b', 'a', 'c']);
    expect(total).toBe(22.5);
    expect(adminList(undefined).total).toBe(0);
  });
});

describe('updater progress texts', () => {
  it('counts against the reported size, or 0 when none', () => {
    const t = progressTracker();
    expect(t({ event: 'Started', data: {} }).text).toBe('started downloading 0 bytes');
    expect(t({ event: 'Progress', data: { chunkLength: 10 } }).text).toBe('downloaded 10 from 0');
    const u = progressTracker();
    u({ event: 'Started', data: { contentLength: 100 } });
    expect(u({ event: 'Progress', data: { chunkLength: 25 } })).toEqual({ text: 'downloaded 25 from 100', fraction: 0.25 });
    expect(u({ event: 'Finished' }).text).toBe('download finished');
  });
});

describe('network rules', () => {
  it('a local worker asks for no cloud GPU; an empty name takes the GPU type', () => {
    expect(workerCreateArgs('', false, 'NVIDIA GeForce RTX 4090')).toEqual({ name: 'NVIDIA GeForce RTX 4090', farmId: undefined, kind: 'PEER' });
    expect(workerCreateArgs('w', true, 'NVIDIA RTX A6000', 'f1')).toEqual({ name: 'w', farmId: 'f1', kind: 'CLOUD', cloudConfig: { status: 'REQUESTED', gpu: 'NVIDIA RTX A6000' } });
  });
  it('worker form states', () => {
    expect(nextWorkerForm('closed', 'local')).toBe('local');
    expect(nextWorkerForm('local', 'cloud')).toBe('cloud');
    expect(nextWorkerForm('cloud', 'cloud')).toBe('closed');
  });
  it('row texts', () => {
    expect([memoryText(undefined), memoryText(0), memoryText(23.5), memoryText(24)]).toEqual(['? GPU', '? GPU', '23.5 GB', '24 GB']);
    expect(workerRowName('x'.repeat(40))).toHaveLength(36);
    expect([machineIdText('abcdefgh'), machineIdText('abcdefghi')]).toEqual(['abcdefgh', 'abc...ghi']);
    const now = new Date('2026-01-01T00:01:00Z');
    expect(uptimeText('2026-01-01T00:00:30Z', now)).toBe('30 seconds');
    expect(uptimeText('2025-12-31T22:00:00Z', now)).toBe('about 2 hours');
  });
  it('farm administrators and the local setup button', () => {
    const farm = { farm_access: [{ user_id: 'u1', admin: true }, { user_id: 'u2', admin: false }] };
    expect([isFarmAdmin(farm, { id: 'u1' }), isFarmAdmin(farm, { id: 'u2' }), isFarmAdmin(farm, { id: 'u3' })]).toEqual([true, false, false]);
    expect(offersLocalSetup([{ machine_id: 'm1' }], 'm1')).toBe(false);
    expect(offersLocalSetup([{ machine_id: 'm2' }], 'm1')).toBe(true);
    expect(offersLocalSetup([], undefined)).toBe(false);
  });
});
