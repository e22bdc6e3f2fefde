// One hub repository: its information, "Load Finetune", and its files with
// download state, download progress (pushed by the program) and LoRA use.
import { createEffect, createSignal, For, on, Show, onCleanup } from 'solid-js';
import Download from 'lucide-solid/icons/download';
import Trash2 from 'lucide-solid/icons/trash-2';
import RefreshCw from 'lucide-solid/icons/refresh-cw';
import { localApi, formatNumber } from '../api/client.js';
import { listen } from '../api/bridge.js';
import { useUi, WorkPanel } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { hubStore } from './hubStore.js';
import { fileProgress, finetuneChanges, formatBytes, hubFailureText, loraActive } from './hubRules.js';

export const DOWNLOAD_PROGRESS_EVENT = 'hf-download://progress';

function HubFileRow(props) {
  const ui = useUi();
  const [remote, setRemote] = createSignal();
  const [localMeta, setLocalMeta] = createSignal();
  const [downloading, setDownloading] = createSignal(false);
  const [pushed, setPushed] = createSignal(); // {received, total} of the running download
  let localPath;

  localApi.HuggingFace.getFileInfo(props.repo, props.file).then(setRemote, () => {});
  async function readLocal() {
    try {
      const folder = await localApi.HuggingFace.repoToLocalFolder(props.repo);
      localPath = `${folder}/${props.file}`;
      setLocalMeta(await localApi.Files.fileMetadata(localPath));
    } catch {
      setLocalMeta(undefined);
    }
  }
  readLocal();
  const timer = setInterval(readLocal, 3000);
  let unlisten;
  listen(DOWNLOAD_PROGRESS_EVENT, ({ payload }) => {
    if (payload?.reponame === props.repo && payload?.filename === props.file) setPushed(payload);
  }).then((u) => (unlisten = u));
  onCleanup(() => {
    clearInterval(timer);
    unlisten?.();
  });

  const progress = () => {
    const p = pushed();
    if (downloading() && p?.total) return fileProgress(p.received, p.total);
    return fileProgress(localMeta()?.size, remote()?.size);
  };
  createEffect(() => progress() >= 100 && localMeta() && setDownloading(false));

  async function download() {
    setDownloading(true);
    setPushed(undefined);
    try {
      await localApi.HuggingFace.downloadFile(props.repo, props.file);
      console.log('down load hf file');
      // The answer comes once the file is in place: local sizes take over
      // from the pushed events, which may still be on their way.
      await readLocal();
      setDownloading(false);
    } catch (e) {
      console.error('error delete', e);
      setDownloading(false);
    }
  }
  async function remove() {
    try {
      if (localPath) await localApi.Files.deleteFile(localPath);
    } catch {
      // the next poll shows what is there
    }
    readLocal();
  }
  const chosen = () => hubStore.modelfiles() === props.file;
  const isLora = () => props.file.endsWith('safetensors');
  const active = () => loraActive(ui.generate.loras, props.repo, props.file);
  return (
    <div
      class={chosen() ? 'activefileitme' : 'fileitem'}
      data-testid="hub-file"
      data-file={props.file}
      style={{ position: 'relative', display: 'flex', 'align-items': 'center', gap: '0.4em', padding: '0.2em 0.4em', 'border-radius': '0.3em', overflow: 'hidden' }}
    >
      <div data-testid="hub-file-bar" data-progress={Math.round(progress())} style={{ position: 'absolute', left: 0, top: 0, bottom: 0, width: `${progress()}%`, background: 'rgba(8, 119, 175, 0.3)', 'pointer-events': 'none' }} />
      <span style={{ 'max-width': '20em', overflow: 'hidden', 'text-overflow': 'ellipsis', cursor: 'pointer', position: 'relative' }} onClick={() => hubStore.setModelfiles(props.file)}>
        {props.file}
      </span>
      <span style={{ 'font-size': '0.75em', cursor: 'pointer', position: 'relative' }} data-testid="hub-file-sizes" onClick={() => hubStore.setModelfiles(props.file)}>
        {localMeta() ? `${formatBytes(localMeta().size)} /` : ''} {remote() ? formatBytes(remote().size) : ''}
      </span>
      <span style={{ flex: 1 }} />
      <Show when={isLora()}>
        <Button
          class="button"
          active={active()}
          style={{ width: '8em' }}
          onClick={() => ui.setGenerate('loras', [...(ui.generate.loras ?? []), { repo: props.repo, files: [props.file], strength: 1 }])}
        >
          {active() ? 'Lora Active' : 'Use Lora'}
        </Button>
      </Show>
      <Show when={downloading()}>
        <RefreshCw class="spin" size="1em" />
      </Show>
      <Show
        when={localMeta()}
        fallback={
          <Button panel title="Download" testid="hub-file-download" onClick={download}>
            <Download size="1em" />
          </Button>
        }
      >
        <Button panel title="Delete" testid="hub-file-delete" onClick={remove}>
          <Trash2 size="1em" />
        </Button>
      </Show>
    </div>
  );
}

const pretty = (v) => JSON.stringify(v ?? null, null, 2);

export function RepoView(props) {
  const ui = useUi();
  const [files, setFiles] = createSignal([]);
  const [loading, setLoading] = createSignal(true);
  const [filesError, setFilesError] = createSignal();
  const [showConfig, setShowConfig] = createSignal(false);

  createEffect(
    on(
      () => props.reponame,
      async (id) => {
        setLoading(true);
        setFiles([]);
        setFilesError(undefined);
        hubStore.handleGetModelInfo(id);
        hubStore.handleGetRepoInfo(id);
        try {
          const answer = await localApi.HuggingFace.getRepoFiles(id);
          if (id !== props.reponame) return;
          setFiles(answer ?? []);
        } catch (e) {
          console.error('repo files:', e);
          if (id !== props.reponame) return;
          setFilesError(hubFailureText(e));
        }
        setLoading(false);
      },
    ),
  );
  createEffect(() => props.reponame && hubStore.model() && hubStore.detectPipeline());

  function loadFinetune() {
    const changes = finetuneChanges({
      modelId: hubStore.model()?.model_id,
      pipeline: hubStore.pipeline(),
      modelfile: hubStore.modelfiles(),
      shownRepo: props.reponame,
    });
    ui.setGenerate(changes);
    ui.setWorkPanel(WorkPanel.Txt2Img);
    ui.setShowQueue(true);
    ui.setShowRenders(true);
  }
  const m = () => hubStore.model();
  return (
    <div data-testid="repo-view" style={{ display: 'flex', 'flex-direction': 'column', gap: '0.3em' }}>
      <h2 style={{ margin: 0 }}>{props.reponame.split('/').slice(1).join('/')}</h2>
      <h5>{props.reponame.split('/')[0]}</h5>
      <div style={{ 'font-size': '0.8em' }}>{props.reponame}</div>
      <Show when={m() && String(m().gated) !== 'false' && m().gated != null}>
        <div data-testid="gated">Gated Model requires HF Token</div>
      </Show>
      <Show when={hubStore.pipeline()}>
        <div data-testid="detected-pipeline" style={{ border: '1px solid rgba(255,255,255,0.3)', 'border-radius': '0.4em', padding: '0.4em', display: 'flex', 'align-items': 'center', gap: '0.5em' }}>
          <b>{hubStore.pipeline()}</b>
          <Button testid="load-finetune" onClick={loadFinetune}>
            Load Finetune
          </Button>
        </div>
      </Show>
      <Show when={m()}>
        <div style={{ 'font-size': '0.8em' }}>
          <div>Pipeline: {m().pipeline_tag}</div>
          <div>Downloads: {m().downloads}</div>
          <div>Likes: {m().likes}</div>
          <div>Last Modified: {m().last_modified}</div>
          <div style={{ display: 'flex', 'flex-wrap': 'wrap', gap: '0.2em' }}>
            Tags:
            <For each={m().tags ?? []}>{(t) => <span class="chip" style={{ 'font-size': '0.8em', background: 'rgba(255,255,255,0.08)', padding: '0 0.4em', 'border-radius': '0.4em' }}>{t}</span>}</For>
          </div>
          <Button active={showConfig()} onClick={() => setShowConfig(!showConfig())}>
            View Config Info
          </Button>
          <Show when={showConfig()}>
            <pre>Card Data: {pretty(m().card_data)}</pre>
            <pre>GGUG: {pretty(m().gguf)}</pre>
            <pre>Safe Tensors: {pretty(m().safetensors)}</pre>
            <pre>Config:{'\n'}{pretty(m().config)}</pre>
          </Show>
        </div>
      </Show>
      <h3>Repo Files</h3>
      <Show when={hubStore.repo()}>
        <div data-testid="repo-total">Total Repository Size: {formatNumber((hubStore.repo()?.size ?? 0) / 1e9, 2)} GB</div>
      </Show>
      <Show when={!loading()} fallback={<div>Loading files from the Hugging Face HUB</div>}>
        <Show when={filesError()}>
          <div data-testid="repo-files-error">{filesError()}</div>
        </Show>
        <Show when={!filesError() && files().length === 0}>
          <div data-testid="repo-files-empty">No files in this repository</div>
        </Show>
        <For each={files()}>{(file) => <HubFileRow repo={props.reponame} file={file} />}</For>
      </Show>
    </div>
  );
}
