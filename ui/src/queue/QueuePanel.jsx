// The queue panel: local queue entries, then the signed-in user's network
// renders, as cards that poll their own records. Lists are kept by key: a
// card stands for one render (by id) for as long as it lives.
import { createSignal, createEffect, For, on, Show, onCleanup } from 'solid-js';
import { createStore } from 'solid-js/store';
import ChevronLeft from 'lucide-solid/icons/chevron-left';
import ChevronRight from 'lucide-solid/icons/chevron-right';
import Network from 'lucide-solid/icons/network';
import { localApi } from '../api/client.js';
import { useUi } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { useDragResize } from '../layout/hooks.jsx';
import { styles } from '../layout/styles.js';
import { networkRendersStore } from './networkRendersStore.js';
import { networkSearches, networkToggleNames, reconciledList } from './queueRules.js';
import { QueueCard } from './QueueCard.jsx';

export function QueuePanel() {
  const ui = useUi();
  const [localRenders, setLocalRenders] = createSignal([]);
  const [filtersOpen, setFiltersOpen] = createSignal(false);
  const [toggles, setToggles] = createStore({ LOCAL: true, ACTIVE: true, PAUSED: true, RENDERING: true, FINISHED: false, DOWNLOADED: false, ERROR: true });
  const { ids, getNetworkRenders, forget } = networkRendersStore;

  async function localPoll() {
    if (!toggles.LOCAL) return;
    try {
      const answer = await localApi.Queue.getQueue();
      if (Array.isArray(answer)) setLocalRenders(reconciledList(localRenders(), answer, (r) => r.id));
    } catch {
      // the next poll tries again
    }
  }
  // The service is asked only while an account is logged in.
  function networkPoll() {
    if (!ui.signedIn()) return forget();
    const { searches, searchFields } = networkSearches(toggles);
    getNetworkRenders(searches, searchFields);
  }
  createEffect(on(() => toggles.LOCAL, localPoll));
  createEffect(on(() => [ui.signedIn(), ...networkToggleNames.map((n) => toggles[n])], networkPoll));
  const t1 = setInterval(localPoll, 1000);
  const t2 = setInterval(networkPoll, 3300);
  onCleanup(() => (clearInterval(t1), clearInterval(t2)));

  const { handleMouseDown } = useDragResize((e) => ui.setLeftPanelWidth(e.clientX));
  const localIds = () => localRenders().map((r) => r.id).filter((id) => id != null);

  return (
    <div style={{ display: 'flex', width: '100%', height: '100%' }}>
      <div style={{ width: '32px', display: 'flex', 'flex-direction': 'column', 'align-items': 'center', padding: '4px 0' }}>
        <Button class="button-panel-icon" minimal title="Show or hide the queue" onClick={() => ui.setShowQueue(!ui.showQueue())}>
          {ui.showQueue() ? <ChevronLeft size="1.2em" /> : <ChevronRight size="1.2em" />}
        </Button>
      </div>
      <Show when={ui.showQueue()}>
        <div style={{ flex: 1, 'min-width': 0, display: 'flex', 'flex-direction': 'column' }}>
          <div style={{ display: 'flex', 'align-items': 'center', gap: '0.3em', padding: '0.3em' }}>
            <span style={styles.toolbarTitle}>Queue</span>
            <Button minimal active={filtersOpen()} title="Filters" testid="queue-filters" style={{ 'font-size': '0.6em' }} onClick={() => setFiltersOpen(!filtersOpen())}>
              <Network size="1.6em" />
            </Button>
          </div>
          <Show when={filtersOpen()}>
            <div style={{ display: 'flex', 'flex-wrap': 'wrap', 'font-size': '0.62em' }} data-testid="queue-filter-row">
              <For each={['LOCAL', ...networkToggleNames]}>
                {(name) => (
                  <Button panel active={toggles[name]} testid={`filter-${name}`} onClick={() => setToggles(name, !toggles[name])}>
                    {name}
                  </Button>
                )}
              </For>
            </div>
          </Show>
          <div class="scrollbar" data-testid="queue-cards" style={{ flex: 1, display: 'flex', 'flex-wrap': 'wrap', gap: '6px', 'justify-content': 'center', 'align-content': 'flex-start', 'overflow-y': 'auto', padding: '0.3em' }}>
            <Show when={toggles.LOCAL}>
              <For each={localIds()}>{(id) => <QueueCard queueId={id} />}</For>
            </Show>
            <For each={ids()}>{(id) => <QueueCard networkRenderId={id} />}</For>
          </div>
        </div>
        <div style={styles.edgeDrag} onMouseDown={handleMouseDown} data-testid="queue-drag" />
      </Show>
    </div>
  );
}
