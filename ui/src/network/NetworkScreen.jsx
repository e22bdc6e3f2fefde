// The Network Rendering screen: credits, clusters and GPU workers.
import { createSignal, For, Show, onCleanup } from 'solid-js';
import Plus from 'lucide-solid/icons/plus';
import Settings from 'lucide-solid/icons/settings';
import { serviceApi } from '../api/client.js';
import { useUi, useSystemInfo, workersStore } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { styles } from '../layout/styles.js';
import { Choice } from '../generate/Choice.jsx';
import { CreditsBlock } from '../account/Credits.jsx';
import { ClusterCard } from './ClusterCard.jsx';
import { farmsStore } from './farmsStore.js';
import { cloudGpuTypes, farmOptions, localWorkerMessage, nextWorkerForm, offersLocalSetup, uptimeText, workerCreateArgs } from './networkRules.js';

function usePolled(read, ms) {
  const [record, setRecord] = createSignal();
  const poll = async () => {
    try {
      setRecord(await read());
    } catch {
      // keeps what it had
    }
  };
  poll();
  const timer = setInterval(poll, ms);
  onCleanup(() => clearInterval(timer));
  return [record, poll, setRecord];
}

function WorkerClusterChooser(props) {
  const ui = useUi();
  const [farm] = usePolled(() => serviceApi.Farm.get(props.farmId), 3300);
  const [open, setOpen] = createSignal(false);
  async function choose(option) {
    try {
      await serviceApi.Worker.update(props.worker.id, { farm_id: option.value });
      setOpen(false);
      props.changed?.();
    } catch (e) {
      ui.setError(String(e));
    }
  }
  return (
    <Show when={farm()}>
      <Button testid="worker-farm" onClick={() => setOpen(!open())}>
        {farm().name}
      </Button>
      <Show when={open()}>
        <div style={{ width: '9em', position: 'relative', 'z-index': 10 }}>
          <Choice placeholder="Select Farm" options={farmOptions(farmsStore.farms)} label={(o) => o.label} valueLabel={(o) => o.name} onPick={choose} />
        </div>
      </Show>
    </Show>
  );
}

function WorkerCard(props) {
  const ui = useUi();
  const [worker, reread, setWorker] = usePolled(() => serviceApi.Worker.get(props.id), 2000);
  async function change(update) {
    try {
      await serviceApi.Worker.update(props.id, update);
      await reread();
    } catch (e) {
      ui.setError(String(e));
    }
  }
  async function terminate() {
    try {
      await serviceApi.Worker.delete(props.id);
      setWorker(undefined);
    } catch {
      // not shown
    }
  }
  const w = () => worker();
  return (
    <Show when={w()}>
      <div data-testid="worker-card" data-id={props.id} style={{ ...styles.listitem, 'min-width': '30em', 'max-width': '50em' }}>
        <div style={{ display: 'flex', 'justify-content': 'space-between', width: '100%', 'align-items': 'center' }}>
          <Show when={w().kind === 'CLOUD'}>
            <span style={styles.cloudBox}>KIVO ART CLOUD</span>
          </Show>
          <h3>{w().name}</h3>
          <span>{w().status}</span>
        </div>
        <div>
          {w().memory ? `${w().memory} GB` : '? GPU'} ID: {w().machine_id ?? ''}
        </div>
        <Show when={w().price_per_hour != null}>
          <h5>Billing</h5>
          <div>Uptime {uptimeText(w().created_at)}</div>
        </Show>
        <h5>Cluster:</h5>
        <Show
          when={w().farm_id}
          fallback={
            <div style={{ width: '9em' }}>
              <Choice testid="worker-assign" placeholder="Assign to Cluster" options={farmOptions(farmsStore.farms)} label={(o) => o.label} valueLabel={(o) => o.name} onPick={(o) => change({ farm_id: o.value })} />
            </div>
          }
        >
          <WorkerClusterChooser farmId={w().farm_id} worker={w()} changed={reread} />
        </Show>
        <div class="form-row">
          <Button active={w().peer_config?.serve_cloud === true} testid="worker-serve-cloud" onClick={() => change({ peer_config: { serve_cloud: !(w().peer_config?.serve_cloud ?? false) } })}>
            Serve Cloud GPU
          </Button>
          <Button testid="worker-terminate" onClick={terminate}>
            TERMINATE GPU
          </Button>
        </div>
      </div>
    </Show>
  );
}

export default function NetworkScreen() {
  const ui = useUi();
  const { systemInfo } = useSystemInfo();
  const [form, setForm] = createSignal('closed');
  const [workerName, setWorkerName] = createSignal('');
  const [gpu, setGpu] = createSignal(cloudGpuTypes[0]);
  const [clusterForm, setClusterForm] = createSignal(false);
  const [clusterName, setClusterName] = createSignal('');
  const [listShown, setListShown] = createSignal(true);
  const [busy, setBusy] = createSignal(false);

  const lists = async () => {
    await workersStore.getWorkers();
    await farmsStore.getFarms();
  };
  lists();
  ui.handleGetKivoSettings();
  const t1 = setInterval(lists, 3300);
  const t2 = setInterval(ui.handleGetKivoSettings, 1000);
  onCleanup(() => (clearInterval(t1), clearInterval(t2)));

  async function createWorker() {
    setBusy(true);
    const a = workerCreateArgs(workerName(), form() === 'cloud', gpu());
    try {
      const worker = await serviceApi.Worker.create(a.name, undefined, a.kind, a.cloudConfig);
      if (a.kind === 'PEER') {
        const text = localWorkerMessage(worker);
        ui.setMessage(text);
        setTimeout(() => ui.message() === text && ui.setMessage(''), 20000);
      }
    } catch (e) {
      ui.setError(String(e));
    }
    setBusy(false);
    setForm('closed');
    setWorkerName('');
  }
  async function createCluster() {
    setBusy(true);
    try {
      await serviceApi.Farm.create(clusterName());
      await farmsStore.getFarms();
    } catch (e) {
      ui.setError(String(e));
    }
    setBusy(false);
    setClusterForm(false);
  }
  return (
    <div data-testid="network-screen" class="scrollbar" style={{ width: '100%', height: '100%', 'overflow-y': 'auto', padding: '1em', display: 'flex', 'flex-direction': 'column', gap: '0.6em' }}>
      <div style={styles.section}>
        <h3>KIVO Zav Azavi</h3>
        <CreditsBlock setBusy={setBusy} />
      </div>
      <div style={styles.section}>
        <div class="form-row" style={{ 'align-items': 'center' }}>
          <h3>Your GPU Clusters</h3>
          <Button minimal testid="cluster-new" onClick={() => setClusterForm(!clusterForm())}>
            <Plus size="1em" />
          </Button>
        </div>
        <h6>A GPU Cluster can be shared with your friends and Co-workers</h6>
        <Show when={clusterForm()}>
          <div class="form-row">
            <input placeholder="Cluster Name" data-testid="cluster-name" value={clusterName()} onChange={(e) => setClusterName(e.currentTarget.value)} />
            <Button testid="cluster-create" onClick={createCluster}>
              Create
            </Button>
          </div>
        </Show>
        <For each={farmsStore.farms}>{(f) => <ClusterCard id={f.id} />}</For>
      </div>
      <div style={styles.section}>
        <div class="form-row" style={{ 'align-items': 'center' }}>
          <h3>GPU Workers</h3>
          <Button minimal active={listShown()} onClick={() => setListShown(!listShown())}>
            <Settings size="1em" />
          </Button>
          <Show when={offersLocalSetup(workersStore.workers, systemInfo()?.machine_id)}>
            <Button active={form() === 'local'} testid="worker-local" onClick={() => setForm(nextWorkerForm(form(), 'local'))}>
              Setup Local GPU
            </Button>
          </Show>
          <Button active={form() === 'cloud'} testid="worker-cloud" onClick={() => setForm(nextWorkerForm(form(), 'cloud'))}>
            Spin up an Kivo Zav Azavi GPU
          </Button>
        </div>
        <Show when={form() !== 'closed'}>
          <div class="form-row" data-testid="worker-form">
            <input placeholder="Worker Name" data-testid="worker-name" value={workerName()} onChange={(e) => setWorkerName(e.currentTarget.value)} />
            <Show when={form() === 'cloud'}>
              <div style={{ width: '16em' }}>
                <Choice testid="worker-gpu" placeholder="Select GPU" options={cloudGpuTypes} value={gpu()} onPick={setGpu} />
              </div>
            </Show>
            <Button testid="worker-create" class={busy() ? 'button-submitting' : ''} onClick={createWorker}>
              {busy() ? '' : 'Create'}
            </Button>
          </div>
        </Show>
        <Show when={listShown()}>
          <For each={workersStore.workers}>{(w) => <WorkerCard id={w.id} />}</For>
        </Show>
      </div>
    </div>
  );
}
