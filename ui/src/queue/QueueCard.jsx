// One render of the queue panel, local (queueId) or sent to the network
// (networkRenderId). It polls its own record and offers load, pause/resume
// (waiting renders), cancel (running local renders) and delete.
import { createSignal, Show, onCleanup } from 'solid-js';
import FolderOpen from 'lucide-solid/icons/folder-open';
import Pause from 'lucide-solid/icons/pause';
import Play from 'lucide-solid/icons/play';
import CircleX from 'lucide-solid/icons/circle-x';
import Trash2 from 'lucide-solid/icons/trash-2';
import { localApi, serviceApi, abbreviateMiddle, formatDate } from '../api/client.js';
import { useUi, WorkPanel } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { ImageView } from '../layout/ImageView.jsx';
import { ProgressBar } from '../layout/hooks.jsx';
import { styles } from '../layout/styles.js';
import { networkRendersStore } from './networkRendersStore.js';
import { cardBackground, isRunning, isWaiting, networkStepText, progressFraction, stepText } from './queueRules.js';

export function QueueCard(props) {
  const ui = useUi();
  const network = props.networkRenderId != null;
  const [render, setRender] = createSignal();
  const [networkRender, setNetworkRender] = createSignal();
  const [status, setStatus] = createSignal('');
  const [deleted, setDeleted] = createSignal(false);
  const paused = () => status() === 'PAUSED';

  async function poll() {
    try {
      if (network) {
        const nr = await serviceApi.NetworkRender.get_by_id(props.networkRenderId);
        setNetworkRender(nr);
        setRender(nr.render);
        setStatus(nr.status);
      } else {
        const r = await localApi.Queue.getRender(props.queueId);
        setRender(r);
        setStatus(r.status);
      }
    } catch (e) {
      console.error('card poll:', e);
    }
  }
  poll();
  const timer = setInterval(poll, 2000);
  onCleanup(() => clearInterval(timer));

  // A status-only change, built from a fresh read of the stored record.
  async function setStoredStatus(word) {
    const fresh = await localApi.Queue.getRender(props.queueId);
    await localApi.Queue.updateRender({ ...fresh, status: word });
  }

  async function pauseOrResume() {
    const word = paused() ? 'ACTIVE' : 'PAUSED';
    if (network) {
      try {
        await serviceApi.NetworkRender.update(props.networkRenderId, { status: word });
      } catch (e) {
        console.error('network render update:', e);
      }
    } else {
      try {
        await setStoredStatus(word);
      } catch (e) {
        console.error('pause or resume:', e);
        ui.setError(String(e));
      }
    }
    poll();
  }

  async function cancel() {
    try {
      await setStoredStatus('CANCEL');
    } catch (e) {
      console.error('cancel:', e);
      ui.setError(String(e));
    }
    poll();
  }

  async function remove() {
    setDeleted(true);
    try {
      const id = render()?.id;
      if (!network && id != null) await localApi.Queue.deleteRender(id);
      if (network) await networkRendersStore.handleDeleteRender(props.networkRenderId);
    } catch (e) {
      console.error('delete render:', e);
    }
  }

  // Image slots take only files that exist: a failed render's picture may
  // never have been written.
  async function load() {
    const r = render();
    if (!r) return;
    const comfy = (r.pipeline ?? '').startsWith('COMFY');
    ui.setGenerate({ img2img: '', img2img2: '', filename: '', loras: [] });
    if (!comfy) {
      const { id, created, started, finished, notes, step, json_data, ...rest } = r;
      ui.setWorkPanel(WorkPanel.Txt2Img);
      await ui.setGenerateWithFiles(rest);
    }
    if (!r.img2img2) ui.setGenerate({ img2img2: '' });
    ui.setShowWelcome(false);
  }

  const r = () => render();
  const showPause = () => (network ? isWaiting(status()) : isWaiting(r()?.status));
  const showCancel = () => !network && isRunning(r()?.status);
  const showProgress = () => isRunning(network ? r()?.status : r()?.status) || isRunning(status());

  return (
    <Show when={r() && !deleted()}>
      <div
        data-testid="queue-card"
        data-id={network ? props.networkRenderId : props.queueId}
        data-status={status()}
        style={{
          ...styles.card,
          background: cardBackground(status(), paused()),
          'max-width': '11em',
          width: '100%',
          padding: '0.7em 0.6em 0.6em 0.6em',
          'font-size': '0.72em',
          'font-weight': 900,
          'line-height': '1.35em',
        }}
      >
        <Show when={(r().status === 'RENDERING' || r().status === 'FINISHED') && r().filename}>
          <ImageView path={r().filename} />
        </Show>
        <Show when={r().img2img}>
          <ImageView path={r().img2img} />
        </Show>
        <Show when={r().img2img2}>
          <ImageView path={r().img2img2} />
        </Show>
        <div style={{ 'font-weight': 400 }}>{r().pipeline}</div>
        <div style={{ 'word-break': 'break-word' }}>{(r().pos ?? '').slice(0, 48)}</div>
        <Show when={r().created}>
          <div>{formatDate(Date.parse(r().created))}</div>
        </Show>
        <div>
          CFG:{r().guidance}
          {r().img2img ? ` DS:${r().img2imgstrength}` : ''} {r().width}x{r().height}
        </div>
        <Show when={!network}>
          <div>#{abbreviateMiddle(props.queueId)}</div>
        </Show>
        <div style={{ display: 'flex', 'align-items': 'center' }}>
          <Button minimal title="Load into form" testid="card-load" onClick={load}>
            <FolderOpen size="1.1em" />
          </Button>
          <Show when={showPause()}>
            <Button minimal title={paused() ? 'Resume' : 'Pause'} testid={paused() ? 'card-resume' : 'card-pause'} onClick={pauseOrResume}>
              {paused() ? <Play size="1.1em" /> : <Pause size="1.1em" />}
            </Button>
          </Show>
          <Show
            when={showCancel()}
            fallback={
              <Show when={!(network && isRunning(r().status))}>
                <Button minimal title="Delete" testid="card-delete" onClick={remove}>
                  <Trash2 size="1.1em" />
                </Button>
              </Show>
            }
          >
            <Button minimal title="Cancel" testid="card-cancel" onClick={cancel}>
              <CircleX size="1.1em" />
            </Button>
          </Show>
        </div>
        <Show when={showProgress()}>
          <ProgressBar testid="card-progress" fraction={progressFraction(r(), network)} />
        </Show>
        <div style={{ display: 'flex', 'justify-content': 'space-between' }}>
          <span data-testid="card-steps">{network ? networkStepText(r()) : stepText(r())}</span>
          <span data-testid="card-status">{status()}</span>
        </div>
        <Show when={!network && r().notes}>
          <div style={{ 'word-break': 'break-word', 'font-weight': 400 }}>{r().notes}</div>
        </Show>
        <Show when={network && status() === 'ERROR' && r().notes}>
          <div style={{ 'word-break': 'break-word', 'font-weight': 400 }}>{r().notes}</div>
        </Show>
      </div>
    </Show>
  );
}
