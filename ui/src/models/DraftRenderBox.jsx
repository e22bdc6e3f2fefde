// The model page's preview and draft render box: a quick render with the
// form record, locally or on the network, followed until it ends.
import { createSignal, Show, onCleanup } from 'solid-js';
import X from 'lucide-solid/icons/x';
import { localApi, serviceApi, RenderLocation } from '../api/client.js';
import { stampedFileSrc } from '../api/bridge.js';
import { useUi } from '../state/uiState.jsx';
import { pipelineOptions, randomSeed } from '../state/presets.js';
import { Button } from '../layout/Button.jsx';
import { ProgressBar } from '../layout/hooks.jsx';
import { isVideo } from '../layout/ImageView.jsx';
import { Choice } from '../generate/Choice.jsx';
import { convertFileSrc } from '../api/bridge.js';
import generateButton from '../assets/button-generate.svg';
import { hubStore } from './hubStore.js';
import { draftPipelineChanges, draftRecord, followedEntry } from './hubRules.js';
import { progressFraction } from '../queue/queueRules.js';
import { BreakableName } from '../layout/BreakableName.jsx';

const ENDED = ['FINISHED', 'ERROR', 'CANCELED'];

export function DraftRenderBox() {
  const ui = useUi();
  const g = ui.generate;
  const [sending, setSending] = createSignal(false);
  const [followed, setFollowed] = createSignal(); // {filename} or {id}
  const [entry, setEntry] = createSignal(); // the followed render as last read
  let keySubmitting = false;

  async function queuePoll() {
    const f = followed();
    if (!f) return;
    try {
      const found = followedEntry(await localApi.Queue.getQueue(), f);
      let last = found;
      // A finished render leaves the queue: read it once more by its id.
      if (!found && entry()?.id != null) last = await localApi.Queue.getRender(entry().id).catch(() => undefined);
      if (last) setEntry(last);
      if (!last || ENDED.includes(last.status)) {
        if (last?.status === 'ERROR') ui.setError(last.notes || 'Error rendering');
        setFollowed(undefined);
      }
    } catch (e) {
      console.error('draft queue poll:', e);
    }
  }
  const t1 = setInterval(queuePoll, 1000);
  ui.handleGetKivoSettings();
  const t2 = setInterval(ui.handleGetKivoSettings, 2000);

  async function submit() {
    ui.setError('');
    ui.setShowWelcome(false);
    setSending(true);
    const render = draftRecord(g, hubStore.modelfiles());
    try {
      if (ui.renderLocation() === RenderLocation.Local) {
        const file = await localApi.Generation.generate(render);
        setEntry({ ...render, filename: file });
        setFollowed({ filename: file });
      } else {
        const nr = await serviceApi.NetworkRender.create({ render });
        const local = { ...render, status: 'NETWORK', id: nr.id };
        await localApi.Generation.generate(local);
        setEntry(local);
        setFollowed({ id: nr.id });
      }
    } catch (e) {
      ui.setError(String(e));
    } finally {
      setSending(false);
    }
  }

  async function cancel() {
    const id = entry()?.id;
    if (id == null) return;
    try {
      const fresh = await localApi.Queue.getRender(id);
      await localApi.Queue.updateRender({ ...fresh, status: 'CANCEL' });
    } catch (e) {
      console.error('draft cancel:', e);
    }
  }

  function onKey(e) {
    if (!(e.altKey && e.key === 'Enter') || keySubmitting) return;
    keySubmitting = true;
    submit().finally(() => setTimeout(() => (keySubmitting = false), 1300));
  }
  document.addEventListener('keydown', onKey);
  onCleanup(() => {
    clearInterval(t1);
    clearInterval(t2);
    document.removeEventListener('keydown', onKey);
  });

  const status = () => (followed() || entry() ? entry()?.status ?? 'DRAFT' : 'DRAFT');
  const running = () => !!followed();
  return (
    <div data-testid="draft-box" style={{ display: 'flex', 'flex-direction': 'column', gap: '0.3em' }}>
      <div style={{ position: 'relative', display: 'flex', 'max-width': '48em' }}>
        <textarea data-testid="draft-prompt" rows={5} placeholder="prompt" autocapitalize="off" autocomplete="off" style={{ flex: 1 }} value={g.pos ?? ''} onInput={(e) => ui.generateSetters.setPos(e.currentTarget.value)} />
        <Button minimal title="Clear prompt" onClick={() => ui.generateSetters.setPos('')}>
          <X size="0.9em" />
        </Button>
      </div>
      <div class="form-row" style={{ 'align-items': 'center' }}>
        <span class="form-label clickable" onClick={() => (ui.generateSetters.setSeed(randomSeed()), setSending(false))}>
          SEED
        </span>
        <input type="number" class="form-number" style={{ width: '7em' }} value={g.seed} onChange={(e) => (ui.generateSetters.setSeed(Math.trunc(e.currentTarget.valueAsNumber)), setSending(false))} />
        <Show when={!running()}>
          <button type="button" class="button-minimal" data-testid="draft-submit" disabled={sending()} style={{ width: '6.2em', padding: 0 }} onClick={submit}>
            <img src={generateButton} alt="GENERATE" style={{ filter: `brightness(${sending() ? 0.42 : 0.9})` }} />
          </button>
        </Show>
        <span data-testid="draft-status">{status()}</span>
        <Show when={status() === 'RENDERING'}>
          <span data-testid="draft-step">
            {entry()?.step || 1} / {entry()?.steps}
          </span>
        </Show>
        <Show when={running() && status() !== 'CANCEL'}>
          <Button testid="draft-cancel" onClick={cancel}>
            Cancel
          </Button>
        </Show>
      </div>
      <Show when={running()}>
        <ProgressBar testid="draft-progress" fraction={progressFraction(entry())} />
      </Show>
      <Show when={entry()?.filename}>
        <div style={{ 'font-size': '0.8em', 'font-weight': 800 }} data-testid="draft-file">
          File is saved at {entry().filename}
        </div>
      </Show>
    </div>
  );
}

export function ModelRenderPreview() {
  const ui = useUi();
  const [newestFile, setNewestFile] = createSignal();
  const [stamp, setStamp] = createSignal(Date.now());
  async function poll() {
    try {
      const files = await localApi.Files.listRenderDir();
      if (files?.[0]) setNewestFile(files[0]);
    } catch (e) {
      console.error('preview poll:', e);
    }
  }
  poll();
  const t1 = setInterval(poll, 1000);
  const t2 = setInterval(() => setStamp(Date.now()), 2000);
  onCleanup(() => (clearInterval(t1), clearInterval(t2)));
  return (
    <div data-testid="model-preview" style={{ display: 'flex', 'flex-direction': 'column', gap: '0.4em', 'min-height': 0, flex: 1 }}>
      <div class="form-row" style={{ 'align-items': 'center', 'font-size': '0.85em' }}>
        <span>Model</span>
        <b>
          <BreakableName text={ui.generate.reponame} />
        </b>
        <span>Pipeline</span>
        <Choice testid="draft-pipeline" width="12em" options={pipelineOptions} value={ui.generate.pipeline} onPick={(p) => ui.setGenerate(draftPipelineChanges(ui.generate.pipeline, p))} />
      </div>
      <div style={{ background: 'rgba(0,0,0,.5)', flex: 1, 'min-height': '12em', display: 'flex', 'justify-content': 'center', 'align-items': 'center' }}>
        <Show when={newestFile()} fallback={<span>Enter a prompt to generate with this model on your local GPU</span>}>
          <Show
            when={!isVideo(newestFile())}
            fallback={<video src={convertFileSrc(newestFile())} controls style={{ 'max-width': '100%', 'max-height': '100%' }} />}
          >
            <img src={stampedFileSrc(newestFile(), stamp())} alt="" style={{ 'max-width': '100%', 'max-height': '100%', cursor: 'pointer' }} onClick={() => ui.generate.filename && ui.setFullScreenImage(ui.generate.filename)} />
          </Show>
        </Show>
      </div>
      <DraftRenderBox />
    </div>
  );
}
