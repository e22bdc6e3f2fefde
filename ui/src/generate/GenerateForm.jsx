// The Generate form: edits the form record and turns it into a render for
// the local queue or the render network. The rules live in formRules.js.
import { createMemo, createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import X from 'lucide-solid/icons/x';
import Copy from 'lucide-solid/icons/copy';
import Image from 'lucide-solid/icons/image';
import Plus from 'lucide-solid/icons/plus';
import Minus from 'lucide-solid/icons/minus';
import Settings2 from 'lucide-solid/icons/settings-2';
import { localApi, serviceApi, openFileDialog, copyToClipboard, formatNumber, RenderLocation } from '../api/client.js';
import { useUi, renderFilesStore } from '../state/uiState.jsx';
import {
  pipelineOptions,
  modelPresets,
  schedulerOptions,
  resolutionOptions,
  bitDepthOptions,
  noiseTypeOptions,
  img2imgModeOptions,
  promptStyles,
  negativePromptStyles,
  randomSeed,
} from '../state/presets.js';
import {
  isFlowPipeline,
  isDiffusersPipeline,
  isVideoPipeline,
  isTurboZImageModel,
  isDiffusersFluxModel,
  showsBitDepth,
  roundWidth,
  megapixels,
  aspectRatio,
  sizeForMegapixels,
  swappedSize,
  parseResolution,
  resolutionOf,
  tokenReadout,
  styleApplied,
  toggleStyleText,
  pipelineChange,
  modelChange,
  timeShiftResetValue,
  presetLabel,
  loraOptionsWith,
  lorasAfterChoice,
  lorasWithStrength,
  lorasWithout,
  renderRecordFrom,
  renderFileFor,
} from './formRules.js';
import { Button } from '../layout/Button.jsx';
import { Choice } from './Choice.jsx';
import { BreakableName } from '../layout/BreakableName.jsx';
import generateButton from '../assets/button-generate.svg';

const num = (e) => e.currentTarget.valueAsNumber;
const int = (e) => {
  const v = e.currentTarget.valueAsNumber;
  return Number.isNaN(v) ? v : Math.trunc(v);
};
const round = (v, digits) => Math.round(v * 10 ** digits) / 10 ** digits;

function isTyping(target) {
  if (!target) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable === true;
}

export function GenerateForm(props) {
  const ui = useUi();
  const g = ui.generate;
  const set = ui.generateSetters;
  const { renderFiles } = renderFilesStore;

  const [busy, setBusy] = createSignal(false);
  const [showAdvanced, setShowAdvanced] = createSignal(false);
  const [showImageSource2, setShowImageSource2] = createSignal(false);
  const [loraOptions, setLoraOptions] = createSignal([]);
  const [editMegapixels, setEditMegapixels] = createSignal(false);
  const [editDivergence, setEditDivergence] = createSignal(false);
  let keySubmitLock = false;

  const done = () => setBusy(false);
  // Dimmed too while a picture's size, which sets W/H, is still read.
  const dimmed = () => busy() || ui.readingPictures();
  const wide = () => ui.generateInterfaceWide();

  // ---- operations ----
  async function loadLoraOptions(keepOnFailure = false) {
    if (!keepOnFailure) setLoraOptions(loraOptionsWith(g, []));
    try {
      const paths = await localApi.Files.listLorasDir();
      setLoraOptions(loraOptionsWith(g, paths));
    } catch (e) {
      console.error('loras folder:', e);
    }
  }

  function onPipelineChange(id) {
    const result = pipelineChange(g, id);
    done();
    if (!result) return;
    ui.setGenerate(result.changes);
    if (result.showAdvanced) setShowAdvanced(true);
    loadLoraOptions();
  }

  function onModelChange(preset) {
    ui.setGenerate(modelChange(g, preset));
    done();
  }

  async function pickImageSource() {
    ui.setShowWelcome(false);
    setBusy(true);
    try {
      const path = await openFileDialog({ multiple: false, directory: false });
      if (path) {
        ui.setGenerate({ img2img: path, filename: '' });
        // Not awaited: another picture may be picked while this one reads.
        ui.takePictureSize('img2img', path);
      }
    } catch (e) {
      console.error('open dialog:', e);
    } finally {
      setBusy(false);
    }
  }

  async function pickImageSource2() {
    ui.setShowWelcome(false);
    setBusy(true);
    try {
      const path = await openFileDialog({ multiple: false, directory: false });
      if (path) set.setImg2Img2(path);
    } catch (e) {
      console.error('open dialog:', e);
    } finally {
      setBusy(false);
    }
  }

  async function submitRender() {
    ui.setError('');
    ui.setShowWelcome(false);
    setBusy(true);
    const render = renderRecordFrom(g);
    try {
      if (ui.renderLocation() === RenderLocation.Local) {
        const file = await localApi.Generation.generate(render);
        console.log('queued', file);
        ui.awaitRender(file);
      } else {
        await serviceApi.NetworkRender.create({ render });
      }
    } catch (e) {
      ui.setError(String(e));
    } finally {
      setBusy(false);
    }
  }

  function onKeyDown(e) {
    if (isTyping(e.target)) return;
    if (e.ctrlKey && (e.key === 's' || e.key === 'S')) {
      e.preventDefault();
      return;
    }
    if (e.altKey && e.key === 'Enter') {
      if (keySubmitLock) return;
      keySubmitLock = true;
      submitRender().finally(() => setTimeout(() => (keySubmitLock = false), 10));
      return;
    }
    if (e.key === ' ' && g.filename) {
      e.preventDefault();
      ui.setFullScreenImage(ui.fullScreenImage() ? '' : g.filename);
      return;
    }
    const files = renderFiles();
    if (files.length && ['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) {
      e.preventDefault();
      const target = renderFileFor(e.key, files, g.filename, ui.fullScreenImage());
      if (!target) return;
      ui.handleLoadRender(target);
      if (ui.fullScreenImage()) ui.setFullScreenImage(target);
    }
  }

  onMount(() => {
    loadLoraOptions();
    ui.handleGetKivoSettings();
    const timer = setInterval(ui.handleGetKivoSettings, 2000);
    window.addEventListener('keydown', onKeyDown);
    onCleanup(() => {
      clearInterval(timer);
      window.removeEventListener('keydown', onKeyDown);
    });
    performance.mark('kivo-generate-form');
  });

  // ---- derived ----
  const presets = createMemo(() => modelPresets(g));
  const currentModel = createMemo(() => {
    const first = g.repofiles?.[0] ?? '';
    return (
      presets().find((p) => p.reponame === g.reponame && (p.modelfiles[0] ?? '') === first) ?? {
        reponame: g.reponame ?? '',
        modelfiles: g.repofiles ?? [],
      }
    );
  });
  const tokens = () => tokenReadout(g);
  const hasSource = () => !!g.img2img;

  // ---- pieces ----
  const Label = (p) => (
    <span class={p.onClick ? 'form-label clickable' : 'form-label'} onClick={() => p.onClick && (p.onClick(), done())}>
      {p.children}
    </span>
  );

  const NumberField = (p) => (
    <input
      type="number"
      class="form-number"
      data-testid={p.testid}
      id={p.id}
      min={p.min}
      max={p.max}
      step={p.step}
      style={p.style}
      value={Number.isFinite(p.value) ? p.value : ''}
      onInput={p.onInput}
      onChange={(e) => {
        p.onCommit?.(e);
        if (!p.keepBusy) done();
      }}
    />
  );

  const Field = (p) => (
    <div class="form-group" style={p.style}>
      <Label onClick={p.onLabel}>{p.label}</Label>
      {p.children}
    </div>
  );

  const StyleChips = (p) => (
    <div class="form-row">
      <For each={p.styles.filter((s) => styleApplied(p.text, s))}>
        {(s) => (
          <Button class="chip" active onClick={() => p.onToggle(s)}>
            {s.name}
          </Button>
        )}
      </For>
    </div>
  );

  const SubmitRow = () => (
    <div class="form-row" style={{ 'align-items': 'center' }}>
      {/* Busy only dims the button: a second press still submits. */}
      <button
        type="button"
        class="button-minimal"
        data-testid="submit"
        aria-disabled={dimmed()}
        title="Generate (Alt+Enter)"
        style={{ width: '6.2em', padding: 0, 'box-shadow': 'none', cursor: 'pointer' }}
        onClick={submitRender}
      >
        <img src={generateButton} alt="GENERATE" style={{ filter: `brightness(${dimmed() ? 0.42 : 0.9})` }} />
      </button>
      <span class="form-label">@</span>
      <Choice
        testid="location"
        width="10em"
        placeholder={ui.renderLocation()}
        options={[RenderLocation.Network, RenderLocation.Local]}
        onPick={(v) => {
          ui.handleUpdateRenderLocation(v);
          done();
        }}
      />
    </div>
  );

  const Seed = () => (
    <Field label="SEED" onLabel={() => set.setSeed(randomSeed())}>
      <NumberField id="seed-input" testid="seed" step={1} style={{ width: '8em' }} value={g.seed} onCommit={(e) => set.setSeed(int(e))} />
    </Field>
  );

  return (
    <div
      data-testid="generate-form"
      class="scrollbar"
      style={{
        display: 'flex',
        'flex-direction': 'column',
        'max-width': wide() ? 'none' : '22em',
        width: '100%',
        height: '100%',
        'overflow-y': 'auto',
        padding: '0.4em',
      }}
    >
      <div style={{ display: 'flex', 'flex-direction': wide() ? 'row' : 'column', 'flex-wrap': wide() ? 'wrap' : 'nowrap', gap: '0.2em' }}>
        {/* prompt area */}
        <div style={{ display: 'flex', 'flex-direction': 'column', flex: wide() ? '2 1 24em' : 'none' }}>
          <div style={{ position: 'relative', display: 'flex' }}>
            <textarea
              data-testid="prompt"
              rows={5}
              placeholder="prompt"
              autocapitalize="off"
              autocomplete="off"
              style={{ flex: 1 }}
              value={g.pos ?? ''}
              onInput={(e) => set.setPos(e.currentTarget.value)}
            />
            <div style={{ display: 'flex', 'flex-direction': 'column' }}>
              <Button minimal title="Clear prompt" onClick={() => set.setPos('')}>
                <X size="1em" />
              </Button>
              <Button minimal title="Copy prompt" onClick={() => g.pos && copyToClipboard(g.pos).catch((e) => console.error(e))}>
                <Copy size="1em" />
              </Button>
            </div>
          </div>
          <Choice
            testid="style"
            placeholder="Style"
            hideValue
            options={promptStyles}
            label={(s) => s.name}
            onPick={(s) => {
              set.setPos(toggleStyleText(g.pos, s));
              done();
            }}
          />
          <StyleChips styles={promptStyles} text={g.pos ?? ''} onToggle={(s) => set.setPos(toggleStyleText(g.pos, s))} />
          <Show when={!isDiffusersFluxModel(g) && !isTurboZImageModel(g)}>
            <div style={{ position: 'relative', display: 'flex' }}>
              <textarea
                data-testid="negative-prompt"
                rows={2}
                placeholder="negative prompt"
                style={{ flex: 1 }}
                value={g.neg ?? ''}
                onInput={(e) => set.setNeg(e.currentTarget.value)}
              />
              <Button minimal title="Clear negative prompt" onClick={() => set.setNeg('')}>
                <X size="1em" />
              </Button>
            </div>
            <Choice
              testid="negative-style"
              hideValue
              options={negativePromptStyles}
              label={(s) => s.name}
              onPick={(s) => {
                set.setNeg(toggleStyleText(g.neg, s));
                done();
              }}
            />
            <StyleChips styles={negativePromptStyles} text={g.neg ?? ''} onToggle={(s) => set.setNeg(toggleStyleText(g.neg, s))} />
          </Show>
        </div>

        {/* image sources */}
        <div style={{ display: 'flex', 'flex-direction': 'column', flex: wide() ? '1 1 12em' : 'none' }}>
          <div class="form-row">
            <Label>IMAGE 1</Label>
            <Button minimal title="Choose image source 1" testid="pick-source" onClick={pickImageSource}>
              <Image size="1em" />
            </Button>
            <Show when={hasSource()}>
              <Button minimal title="Second image source" onClick={() => setShowImageSource2(!showImageSource2())}>
                {showImageSource2() ? <Minus size="1em" /> : <Plus size="1em" />}
              </Button>
            </Show>
          </div>
          <Show when={hasSource() && g.img2img_mode === 'Classic'}>
            <Field label="%">
              <NumberField
                testid="strength"
                step={1}
                value={round((1 - (g.img2imgstrength ?? 0)) * 100, 5)}
                onCommit={(e) => set.setImg2ImgStrength(round(1 - num(e) / 100, 2))}
              />
            </Field>
          </Show>
          <Show when={showImageSource2() && hasSource()}>
            <div class="form-row">
              <Label>IMAGE SRC 2</Label>
              <Button minimal title="Choose image source 2" onClick={pickImageSource2}>
                <Image size="1em" />
              </Button>
            </div>
            <Show when={g.img2img2 && g.img2img_mode === 'Classic'}>
              <Field label="%">
                <NumberField
                  step={1}
                  value={round((1 - (g.img2img2strength ?? 0.5)) * 100, 5)}
                  onCommit={(e) => set.setImg2Img2Strength(round(1 - num(e) / 100, 2))}
                />
              </Field>
            </Show>
          </Show>
          <Show when={hasSource()}>
            <Field label="MODE">
              <Choice
                testid="mode"
                options={img2imgModeOptions}
                value={g.img2img_mode}
                onPick={(v) => {
                  set.setImg2ImgMode(v);
                  done();
                }}
              />
            </Field>
          </Show>
        </div>

        {/* size */}
        <div style={{ display: 'flex', 'flex-direction': 'column', flex: wide() ? '1 1 12em' : 'none' }}>
          <Show when={!(hasSource() && g.img2img_mode === 'Classic')}>
            <Choice
              testid="resolution"
              placeholder="RES"
              options={resolutionOptions}
              value={resolutionOf(g)}
              onPick={(v) => {
                ui.setGenerate(parseResolution(v));
                done();
              }}
            />
          </Show>
          <div class="form-row">
            <Label onClick={() => ui.setGenerate(swappedSize(g))}>W</Label>
            <NumberField
              testid="width"
              step={1}
              keepBusy
              value={g.width}
              onCommit={(e) => {
                const v = int(e);
                set.setWidth(Number.isNaN(v) ? v : roundWidth(v, g.width));
                e.currentTarget.value = Number.isFinite(g.width) ? g.width : '';
              }}
            />
            <Label onClick={() => ui.setGenerate(swappedSize(g))}>H</Label>
            <NumberField testid="height" step={8} keepBusy value={g.height} onCommit={(e) => set.setHeight(int(e))} />
          </div>
        </div>

        {/* pipeline and model */}
        <div style={{ display: 'flex', 'flex-direction': 'column', flex: wide() ? '2 1 20em' : 'none' }}>
          <div class="form-row">
            <Label>PIPELINE</Label>
            <Button minimal active={showAdvanced()} title="Advanced" testid="advanced" onClick={() => setShowAdvanced(!showAdvanced())}>
              <Settings2 size="1em" />
            </Button>
          </div>
          <Choice testid="pipeline" options={pipelineOptions} value={g.pipeline} onPick={onPipelineChange} />
          <Show when={showsBitDepth(g)}>
            <Field label="BITS">
              <Choice
                testid="bitdepth"
                placeholder="bit depth"
                options={bitDepthOptions}
                value={g.bitdepth}
                onPick={(v) => {
                  set.setBitdepth(v);
                  done();
                }}
              />
            </Field>
          </Show>
          <Choice
            testid="model"
            placeholder="MODEL"
            options={presets()}
            value={currentModel()}
            label={presetLabel}
            valueLabel={(p) => p.reponame}
            onPick={onModelChange}
          />
          <Show when={g.repofiles?.[0]}>
            <div style={{ 'font-size': '0.7em' }} data-testid="model-file">
              <BreakableName text={g.repofiles[0]} />
            </div>
          </Show>
          <Show when={isDiffusersPipeline(g)}>
            <Choice
              testid="lora"
              placeholder="LORA"
              hideValue
              options={loraOptions()}
              label={presetLabel}
              onOpen={() => loadLoraOptions(true)}
              onPick={(entry) => {
                set.setLoras(lorasAfterChoice(g.loras, entry));
                done();
              }}
            />
            <For each={g.loras ?? []}>
              {(lora, i) => (
                <div class="form-row" data-testid="lora-row">
                  <div style={{ display: 'flex', 'flex-direction': 'column', flex: 1, 'min-width': 0 }}>
                    <span style={{ 'font-size': '0.6em' }}>{lora.repo}/</span>
                    <h6 style={{ margin: 0 }}>
                      <BreakableName text={lora.files?.[0]} />
                    </h6>
                  </div>
                  <NumberField
                    min={-1}
                    max={1}
                    step={0.1}
                    value={lora.strength}
                    onCommit={(e) => set.setLoras(lorasWithStrength(g.loras, i(), num(e)))}
                  />
                  <Button minimal title="Remove" onClick={() => set.setLoras(lorasWithout(g.loras, i()))}>
                    <X size="0.9em" />
                  </Button>
                </div>
              )}
            </For>
          </Show>
        </div>

        {/* steps, guidance, noise, frames */}
        <div class="form-row" style={{ flex: wide() ? '1 1 16em' : 'none', 'align-items': 'flex-end' }}>
          <Show when={!isTurboZImageModel(g)}>
            <Field label="CFG">
              <NumberField testid="cfg" step={0.1} value={g.guidance} onCommit={(e) => set.setGuidance(num(e))} />
            </Field>
          </Show>
          <Field label="STEPS">
            <NumberField testid="steps" step={1} value={g.steps} onCommit={(e) => set.setSteps(int(e))} />
          </Field>
          <Show when={!isDiffusersPipeline(g)}>
            <Field label="NOISE">
              <NumberField testid="eta" min={-1} max={1} step={0.01} value={g.eta} onCommit={(e) => set.setEta(num(e))} />
            </Field>
          </Show>
          <Show when={isVideoPipeline(g)}>
            <Field label="FRAMES">
              <div class="form-row">
                <NumberField testid="frames" step={1} value={g.frames} onInput={(e) => set.setFrames(int(e))} />
                <span style={{ 'font-size': '0.75em' }} data-testid="clip-length">
                  {formatNumber((g.frames ?? 0) / 24, 2)} Seconds
                </span>
              </div>
            </Field>
          </Show>
        </div>

        {/* advanced */}
        <Show when={showAdvanced()}>
          <div data-testid="advanced-controls" style={{ display: 'flex', 'flex-direction': wide() ? 'row' : 'column', 'flex-wrap': 'wrap', flex: wide() ? '1 1 100%' : 'none' }}>
            <Show when={isFlowPipeline(g)}>
              <Field label="STARTING NOISE">
                <Choice options={noiseTypeOptions} placeholder="Gaussian" value={g.start_noise} onPick={(v) => (set.setStartNoise(v), done())} />
              </Field>
            </Show>
            <Show when={isFlowPipeline(g) && g.eta != null && g.eta !== 0}>
              <Field label="STEP NOISE">
                <Choice options={noiseTypeOptions} placeholder="Gaussian" value={g.step_noise} onPick={(v) => (set.setStepNoise(v), done())} />
              </Field>
            </Show>
            <Show when={isFlowPipeline(g)}>
              <Field label="SAMPLES PER STEP" onLabel={() => set.setImplicitSteps(1)}>
                <div class="form-row">
                  <NumberField min={1} max={20} step={1} value={g.implicit_steps ?? 1} onCommit={(e) => set.setImplicitSteps(num(e))} />
                  <span style={{ 'font-size': '0.75em' }}> ~ {(g.implicit_steps ?? 1) * (g.steps ?? 0)}</span>
                </div>
              </Field>
            </Show>
            <Show when={!isDiffusersPipeline(g)}>
              <Field label="MOMENTUM">
                <div class="form-row">
                  <Label onClick={() => set.setStepBlendCount(0)}>STEPS</Label>
                  <NumberField min={0} max={10} step={1} value={g.step_blend_count ?? 0} onCommit={(e) => set.setStepBlendCount(num(e))} />
                  <Label onClick={() => set.setStepBlendFactor(0)}>WEIGHT</Label>
                  <NumberField
                    min={0}
                    max={5}
                    step={0.1}
                    value={g.step_blend_factor ?? 0}
                    onCommit={(e) => {
                      const w = num(e);
                      set.setStepBlendFactor(w);
                      if (w > 0 && !(g.step_blend_count > 0)) set.setStepBlendCount(1);
                    }}
                  />
                </div>
              </Field>
            </Show>
            <Show when={isFlowPipeline(g) && g.eta != null && g.eta !== 0}>
              <div class="form-group">
                <div class="form-row">
                  <Label onClick={() => set.setNoiseDivergence(0)}>DIVERGENCE</Label>
                  <Show
                    when={editDivergence()}
                    fallback={
                      <span class="form-label clickable" onClick={() => setEditDivergence(true)}>
                        {g.noise_divergence ?? 0}
                      </span>
                    }
                  >
                    <input
                      type="number"
                      class="form-number"
                      min={-20}
                      max={20}
                      step={1}
                      value={g.noise_divergence ?? 0}
                      onInput={(e) => set.setNoiseDivergence(int(e))}
                    />
                  </Show>
                </div>
                <input
                  type="range"
                  min={-20}
                  max={20}
                  step={1}
                  value={g.noise_divergence ?? 0}
                  onInput={(e) => set.setNoiseDivergence(int(e))}
                />
              </div>
            </Show>
            <Field label="SAMPLER" onLabel={() => set.setScheduler('')}>
              <Choice testid="sampler" options={schedulerOptions(g.pipeline)} value={g.scheduler} onPick={(v) => (set.setScheduler(v), done())} />
            </Field>
            <Show when={isFlowPipeline(g)}>
              <Field label="TIME SHIFT" onLabel={() => set.setTimeShift(timeShiftResetValue(g.pipeline))}>
                <NumberField testid="time-shift" min={-10} max={10} step={0.1} value={g.time_shift} onCommit={(e) => set.setTimeShift(num(e))} />
              </Field>
              <Field label="STARTING NOISE">
                <div class="form-row">
                  <Label onClick={() => set.setMean(0)}>MEAN</Label>
                  <NumberField min={-1} max={1} step={0.001} value={g.mean ?? 0} onCommit={(e) => set.setMean(num(e))} />
                  <Label onClick={() => set.setStdev(1)}>STDEV</Label>
                  <NumberField min={-2} max={2} step={0.001} value={g.stdev ?? 1} onCommit={(e) => set.setStdev(num(e))} />
                </div>
              </Field>
            </Show>
          </div>
        </Show>

        <Show when={wide()}>
          <SubmitRow />
        </Show>
      </div>

      {/* bottom bar */}
      <div style={{ 'margin-top': 'auto', 'padding-top': '0.4em' }}>
        <Show when={!wide()}>
          <Seed />
          <SubmitRow />
        </Show>
        <div class="form-info" data-testid="info-line">
          <span>
            Tokens: <span class={tokens().over ? 'token-over' : ''}>{tokens().count}</span> / {tokens().limit}
          </span>
          <span>{formatNumber(aspectRatio(g), 2)} Ar</span>
          <Show
            when={editMegapixels()}
            fallback={
              <span class="clickable" style={{ cursor: 'pointer' }} data-testid="megapixels" onClick={() => setEditMegapixels(true)}>
                {formatNumber(megapixels(g), 2)} Mp
              </span>
            }
          >
            <input
              type="number"
              step={0.01}
              class="form-number"
              data-testid="megapixels-input"
              ref={(el) => queueMicrotask(() => (el.focus(), el.select()))}
              value={round(megapixels(g), 2)}
              onChange={(e) => {
                const m = num(e);
                if (Number.isFinite(m) && m > 0) ui.setGenerate(sizeForMegapixels(m, g));
                setEditMegapixels(false);
              }}
            />
          </Show>
        </div>
      </div>
    </div>
  );
}
