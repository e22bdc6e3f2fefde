// The generation vocabulary: pipeline ids, model and LoRA presets per
// pipeline, scheduler names, size presets, prompt styles and three small
// functions. Constant data; nothing here is read from the back end.

export const pipelineOptions = [
  'Z-IMAGE',
  'FLUX_DEV_Q',
  'SD35_LARGE',
  'SD35_MEDIUM',
  'SDXL',
  'FLUX_SCHNELL_Q',
  'FLUX_DEV',
  'FLUX_SCHNELL',
  'DIFFUSERS_QWEN_IMAGE',
  'DIFFUSERS_HIDREAM',
  'DIFFUSERS_FLUX.2',
  'DIFFUSERS_Z-IMAGE',
  'DIFFUSERS_ERNIE_IMAGE',
  'DIFFUSERS_WAN_2.2',
  'DIFFUSERS_LTX2',
];

/** Pipeline values of older records, understood but not offered. */
export const legacyPipelines = ['FLUX', 'SD3', 'DDIM', 'DDPM', 'EULER_ANCESTRAL', 'DIFFUSERS'];

const m = (reponame, modelfiles) => ({ reponame, modelfiles });
const whole = (reponame) => m(reponame, ['']);
const diffusersLayout = (reponame) => m(reponame, []);

// Z-Image-Turbo copies: the form's turbo defaults depend on "z-image-turbo"
// in the lower-cased id.
const zImageTurboBf16 = whole('diengv/Z-Image-Turbo-bf16');

const zImage = [zImageTurboBf16, whole('Tongyi-MAI/Z-Image-Turbo'), whole('T5B/Z-Image-Turbo-FP8')];

const fluxDev = [
  m('black-forest-labs/FLUX.1-dev', ['flux1-dev.safetensors']),
  m('kivo-art/FLUX.1-dev', ['flux1-dev.safetensors']),
  m('kivo-art/Creart-Ultimate', ['8StepsCreartHyperFlux_creartUltimate.safetensors']),
  m('kivo-art/JibMixFlux-v10', ['jibMixFlux_v10AnalogAgain.safetensors']),
  m('John6666/hyper-flux1-dev-fp8-flux', [
    'transformer/diffusion_pytorch_model-00001-of-00002.safetensors',
    'transformer/diffusion_pytorch_model-00002-of-00002.safetensors',
  ]),
];

/** The community GGUF copy of FLUX.1-dev that legacy "FLUX" records move to. */
export const fluxDevGgufPreset = m('city96/FLUX.1-dev-gguf', ['flux1-dev-Q8_0.gguf']);

const fluxDevQ = [
  m('kivo-art/STOIQO_NewReality-FLUX-Q8', ['stoiqoNewrealityFLUX_f1DAlphaTwoQ80.gguf']),
  m('kivo-art/Jib_Mix_Flux_v7_Beta-GGUF', ['Jib_Mix_Flux_v7_Beta-Q5_K_M.gguf']),
  fluxDevGgufPreset,
  m('Anibaaal/Flux-Fusion-DS-merge-gguf-nf4-fp4-fp8-fp16', ['GGUF/FluxFusionDS_v0_Q8_0.gguf']),
  m('mhnakif/flux-schnell-dev-merge-gguf', ['flux-schnell-dev-merge-q8-0.gguf']),
  m('mhnakif/flux-schnell-dev-merge-gguf', ['fluxunchained-schnell-dev-merge-q8-0.gguf']),
  m('dseditor/FluxGGUF', ['RealFlux_1.0b_Dev-Q8_0.gguf']),
  m('dseditor/FluxGGUF', ['Openflux-Q8_0.gguf']),
  m('dseditor/FluxGGUF', ['flux.1-lite-8B-alpha-Q8_0.gguf']),
  m('kivo-art/UltraReal-v4', ['ultrareal_v4_Q8_0.gguf']),
  m('kivo-art/IllustrationJuanerGhibli_v20', ['IllustrationJuanerGhibli_v20_Q8_0.gguf']),
  m('QuantStack/FLUX.1-Krea-dev-GGUF', ['flux1-krea-dev-Q8_0.gguf']),
  m('wikeeyang/Flux.1-Dedistilled-Mix-Tuned-fp8', ['Flux1-DedistilledMixTuned-V1-Q8_0.gguf']),
  m('kivo-art/FluxSigmaVisionAlpha1-Q8_0', ['fluxSigmaVision_q80.gguf']),
  m('TheYuriLover/flux-dev-de-distill-GGUF', ['flux-dev-de-distill-Q8_0.gguf']),
  m('kivo-art/STOIQO_NewReality-FLUX-Q4', ['stoiqoNewrealityFLUX_f1DAlphaTwoQ4K.gguf']),
  m('kivo-art/Jib_Mix_Flux_v7_Beta-GGUF', ['Jib_Mix_Flux_v7_Beta-Q5_K_S.gguf']),
  m('kivo-art/Jib_Mix_Flux_v7_Beta-GGUF', ['Jib_Mix_Flux_v7_Beta-Q4_K_M.gguf']),
];

const fluxSchnell = [m('black-forest-labs/FLUX.1-schnell', ['flux1-schnell.safetensors'])];

const fluxSchnellQ = [
  m('city96/FLUX.1-schnell-gguf', ['flux1-schnell-Q8_0.gguf']),
  m('kivo-art/FluxSigmaVisionAlpha1-Q8_0', ['fluxSigmaVision_q80.gguf']),
  m('advokat/AnimePro-FLUX', ['animepro-Q5_K_M.gguf']),
];

const sd35Large = [
  m('kivo-art/STOIQO_NewReality-SD35L', ['stoiqoNewrealityFLUXSD35_sd35Prealpha.safetensors']),
  m('kivo-art/stable-diffusion-3.5-large', ['sd3.5_large.safetensors']),
  m('kivo-art/stable-diffusion-3.5-large-turbo', ['sd3.5_large_turbo.safetensors']),
  m('alfredplpl/sd3-5-large-modern-anime-full', ['sd3_5_large_modern_anime_full.safetensors']),
];

const sd35Medium = [
  m('stabilityai/stable-diffusion-3.5-medium', ['sd3.5_medium.safetensors']),
  m('tensorart/bokeh_3.5_medium', ['bokeh_3.5_medium.safetensors']),
];

const sd3 = [m('stabilityai/stable-diffusion-3-medium', ['sd3_medium_incl_clips_t5xxlfp16.safetensors'])];

const sdxl16 = [
  diffusersLayout('Lykon/dreamshaper-xl-1-0'),
  diffusersLayout('RunDiffusion/Juggernaut-XL-v9'),
  diffusersLayout('SG161222/RealVisXL_V4.0'),
  diffusersLayout('SG161222/RealVisXL_V3.0'),
  diffusersLayout('SG161222/RealVisXL_V5.0'),
  diffusersLayout('SG161222/RealVisXL_V2.0'),
  diffusersLayout('RunDiffusion/Juggernaut-X-v10'),
  diffusersLayout('stablediffusionapi/newrealityxl-v2'),
  diffusersLayout('misri/newrealityxlAllInOne_21'),
  diffusersLayout('RunDiffusion/Juggernaut-XI-v11'),
  diffusersLayout('kivo-art/kivo-xl-endgame'),
  diffusersLayout('Lykon/dreamshaper-xl-v2-turbo'),
  diffusersLayout('playgroundai/playground-v2-1024px-aesthetic'),
  diffusersLayout('cagliostrolab/animagine-xl-3.1'),
  diffusersLayout('kivo-art/kivo-photoreal-xl-v1'),
  diffusersLayout('Lykon/AAM_XL_AnimeMix'),
  diffusersLayout('cagliostrolab/animagine-xl-3.1'),
  diffusersLayout('stablediffusionapi/erotic-vision'),
  diffusersLayout('stabilityai/stable-diffusion-xl-base-1.0'),
  diffusersLayout('stabilityai/sdxl-turbo'),
];

const sdxlOther = [
  diffusersLayout('SG161222/RealVisXL_V4.0'),
  diffusersLayout('kivo-art/kivo-photoreal-xl-v0.5'),
  diffusersLayout('Lykon/dreamshaper-xl-1-0'),
  diffusersLayout('SG161222/RealVisXL_V3.0'),
  diffusersLayout('Corcelio/mobius'),
  diffusersLayout('stablediffusionapi/copax-timelessxl-sdxl10'),
  diffusersLayout('fluently/Fluently-XL-Final'),
  diffusersLayout('dataautogpt3/ProteusSigma'),
  diffusersLayout('dataautogpt3/ProteusV0.4'),
  diffusersLayout('stablediffusionapi/realistic-stock-photo'),
  diffusersLayout('stablediffusionapi/newrealityxl-global-nsfw'),
];

const diffusers = {
  DIFFUSERS_QWEN_IMAGE: [
    'kivo-art/Qwen-Image-Q4',
    'kivo-art/Qwen-Image-2512-Q4',
    'kivo-art/Qwen-Image-Edit-2511-Q4',
    'kivo-art/Qwen-Image-Edit-2509-Q4',
    'kivo-art/qwen-image-layered-q4',
    'Qwen/Qwen-Image',
    'Qwen/Qwen-Image-2512',
    'Qwen/Qwen-Image-Edit-2511',
    'Qwen/Qwen-Image-Edit-2509',
  ].map(whole),
  DIFFUSERS_HIDREAM: ['kivo-art/HiDream-I1-Full-Q4'].map(whole),
  'DIFFUSERS_FLUX.2': [
    'diffusers/FLUX.2-dev-bnb-4bit',
    'black-forest-labs/FLUX.2-dev',
    'diffusers/FLUX.2-dev-bnb-4bit-low-vr',
  ].map(whole),
  'DIFFUSERS_Z-IMAGE': [zImageTurboBf16.reponame, 'Tongyi-MAI/Z-Image', 'Tongyi-MAI/Z-Image-Turbo'].map(whole),
  DIFFUSERS_ERNIE_IMAGE: ['Baidu/ERNIE-Image', 'Baidu/ERNIE-Image-Turbo'].map(whole),
  'DIFFUSERS_WAN_2.2': [
    'Wan-AI/Wan2.2-I2V-A14B-Diffusers',
    'QuantStack/Wan2.2-I2V-A14B-GGUF-Q8',
    'QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM',
  ].map(whole),
  DIFFUSERS_LTX2: ['smthem/ltx-2-19b-dev-diffusers-4bit'].map(whole),
};

const modelLists = {
  'Z-IMAGE': zImage,
  FLUX_DEV: fluxDev,
  FLUX_DEV_Q: fluxDevQ,
  FLUX_SCHNELL: fluxSchnell,
  FLUX_SCHNELL_Q: fluxSchnellQ,
  SD35_LARGE: sd35Large,
  SD35_MEDIUM: sd35Medium,
  SD3: sd3,
  ...diffusers,
};

/** Model presets for a record's pipeline; SDXL and unknown ids by bit depth. */
export function modelPresets(record) {
  const list = modelLists[record?.pipeline];
  if (list && record.pipeline !== 'SDXL') return list;
  return record?.bitdepth === 16 ? sdxl16 : sdxlOther;
}

const qwenImageLoras = [
  m('flymy-ai/qwen-image-realism-lora', ['flymy_realism.safetensors']),
  m('alfredplpl/qwen-image-modern-anime-lora', ['lora.safetensors']),
  m('lightx2v/Qwen-Image-Lightning', ['Qwen-Image-Lightning-4steps-V2.0.safetensors']),
  m('lightx2v/Qwen-Image-Lightning', ['Qwen-Image-Lightning-8steps-V2.0.safetensors']),
  m('prithivMLmods/Qwen-Image-Studio-Realism', ['qwen-studio-realism.safetensors']),
  m('Danrisi/Lenovo_Qwen', ['lenovo.safetensors']),
  m('prithivMLmods/Qwen-Image-Synthetic-Face', ['qwen-synthetic-face.safetensors']),
  m('Raelina/Qwen-Image-Illustration-Style', ['qwen_image_illustration_style.safetensors']),
  m('kivo-art/qwen-image-film-lora', ['film.safetensors']),
];

const qwenImageEditLoras = [
  m('fal/Qwen-Image-Edit-2511-Multiple-Angles-LoRA', ['qwen-image-edit-2511-multiple-angles-lora.safetensors']),
  m('flymy-ai/qwen-image-edit-2509-inscene-lora', ['pytorch_lora_weights.safetensors']),
  m('lightx2v/Qwen-Image-Lightning', ['Qwen-Image-Edit-Lightning-8steps-V1.0.safetensors']),
  m('tarn59/extract_texture_qwen_image_edit_2509', ['extract_texture_qwen_image_edit_2509.safetensors']),
  m('tarn59/apply_texture_qwen_image_edit_2509', ['apply_texture_v2_qwen_image_edit_2509.safetensors']),
  m('autoweeb/Qwen-Image-Edit-2509-Photo-to-Anime', ['Qwen-Image-Edit-2509-Photo-to-Anime_000001000.safetensors']),
  m('eigen-ai-labs/eigen-banana-qwen-image-edit', ['eigen-banana-qwen-image-edit-2509-fp16-lora.safetensors']),
  m('dx8152/Qwen-Image-Edit-2509-Light_restoration', ['移除光影.safetensors']),
];

const hidreamLoras = [
  m('linoyts/HiDream-yarn-art-LoRA', ['pytorch_lora_weights.safetensors']),
  m('blink7630/hidream-i1-full-ink-drawing', ['hidream-ink-drawing.safetensors']),
];

/** LoRA presets by the lower-cased pipeline id. */
export function loraPresets(record) {
  const id = String(record?.pipeline ?? '').toLowerCase();
  if (id.includes('qwen_image')) return [...qwenImageLoras, ...qwenImageEditLoras];
  if (id.includes('hidream')) return hidreamLoras;
  return [];
}

const flowSchedulers = ['LINEAR', 'EXPONENTIAL'];
const eulerSchedulers = [
  'EULER',
  'EULER_BETA',
  'EULER_A',
  'EULER_BETA_A',
  'EULER_EXP',
  'EULER_BETA_EXP',
  'EULER_A_EXP',
  'EULER_BETA_A_EXP',
];
const sdxlSchedulers = ['KIVO_V1', 'DDIM', 'DDPM', 'EULER_ANCESTRAL'];

export function schedulerOptions(pipeline) {
  switch (pipeline) {
    case 'FLUX_DEV':
    case 'FLUX_DEV_Q':
    case 'FLUX_SCHNELL':
    case 'FLUX_SCHNELL_Q':
    case 'Z-IMAGE':
    case 'SD35_LARGE':
    case 'SD35_MEDIUM':
    case 'SD3':
      return flowSchedulers;
    case 'DIFFUSERS_QWEN_IMAGE':
    case 'DIFFUSERS_HIDREAM':
    case 'DIFFUSERS_FLUX.2':
    case 'DIFFUSERS_Z-IMAGE':
    case 'DIFFUSERS_ERNIE_IMAGE':
      return eulerSchedulers;
    default:
      return sdxlSchedulers;
  }
}

export const resolutionOptions = [
  '1024x1024',
  '1024x768',
  '1152x640',
  '1152x768',
  '1152x864',
  '1152x896',
  '1152x920',
  '1200x832',
  '1216x832',
  '1216x896',
  '1248x832',
  '1280x736',
  '1280x768',
  '1280x800',
  '1280x704',
  '1344x768',
  '1344x832',
  '1440x720',
  '1456x728',
  '1536x640',
  '1584x664',
  '1768x592',
];

export const bitDepthOptions = [16, 32];
export const noiseTypeOptions = ['Gaussian', 'StudentT'];
export const img2imgModeOptions = ['Classic', 'Guide'];

const style = (name, pre, post) => ({ name, pre, post });

export const promptStyles = [
  style('HQ', '', ', coherent, detailed, high quality'),
  style('EHQ', 'magnificent, ', ', award-winning, professional, highly detailed'),
  style('Photographic', 'cinematic photo ', '. 35mm photograph, film, highly detailed'),
  style('Concept', 'Fantasy Concept art of ', '. magnificent, painterly, epic, majestic, art, cover art, dreamlike'),
  style(
    'Archvis',
    '',
    ', by Tovardi and Rizaz Architects, home, deviantart, cinematic, key art, hyperrealism, sun light, sunrays, canon eos c 300, 35 mm, medium format',
  ),
  style(
    'Fashion',
    'cinematic photo a centered model, upper body, fashion model, ',
    ', very detailed face, designer outfit, award-winning photo,editorial, 35mm, film, professional',
  ),
  style(
    'Graffiti',
    'graffiti style photo of ',
    ',  street art, bold, colorful, vibrant, dynamic, urban, rebellious, intricate, refined',
  ),
  style('Comic', 'comic ', ' graphic illustration, comic art, graphic novel art, vibrant, highly detailed'),
  style(
    'Fantasy',
    'ethereal fantasy concept art of ',
    ', magnificent, painterly, epic, majestic, magical, fantasy art, cover art, dreamy',
  ),
  style(
    'NeonPunk',
    'neonpunk style ',
    '. cyberpunk, vaporwave, neon, vibrant, stunningly beautiful, crisp, detailed, sleek, ultramodern, magenta highlights, dark purple shadows, high contrast, cinematic, intricate, glitch',
  ),
  style('Line art', 'line art drawing ', '. professional, sleek, modern, minimalist, graphic, line art, vector graphics'),
  style(
    'Cinema 1',
    'photograph of ',
    ', cinematic composition, artistic story, film grain, great lighting, well lit, highly detailed',
  ),
  style(
    'Cinema 2',
    'cinematic film still ',
    '. shallow depth of field, vignette, highly detailed, high budget Hollywood movie, bokeh, cinemascope, moody, epic, gorgeous, film grain, grainy',
  ),
  style('Pixel', 'pixel art ', '. low-res, blocky, pixel art style, 8-bit graphics'),
];

export const negativePromptStyles = [
  style(
    'HQ',
    '',
    ', low quality, low detail, blury, unsharp, chem trails, cross eyed, deformed hands, deformed anatomy, deformed body',
  ),
];

export const curatedModels = [
  zImage[0],
  ...fluxDevQ,
  ...fluxDev,
  ...fluxSchnell,
  ...fluxSchnellQ,
  ...sd35Large,
  ...sd35Medium,
  ...sdxl16,
  ...sdxlOther,
];

export function estimateTokens(text) {
  if (!text) return 0;
  return Math.floor(text.length / 4);
}

export function promptTokenLimit(pipeline) {
  return pipeline === 'FLUX' ? 77 : 512;
}

export function randomSeed() {
  return Math.floor(Math.random() * 100000);
}
