// The frame of the interface: navigation bar, queue panel, work area,
// renders panel with its button column, status bar, banners and viewers.
import { createSignal, Match, onCleanup, onMount, Show, Suspense, Switch } from 'solid-js';
import PanelRightClose from 'lucide-solid/icons/panel-right-close';
import PanelRightOpen from 'lucide-solid/icons/panel-right-open';
import Network from 'lucide-solid/icons/network';
import Settings from 'lucide-solid/icons/settings';
import FlaskConical from 'lucide-solid/icons/flask-conical';
import Users from 'lucide-solid/icons/users';
import RefreshCw from 'lucide-solid/icons/refresh-cw';
import Columns2 from 'lucide-solid/icons/columns-2';
import Rows2 from 'lucide-solid/icons/rows-2';
import { invoke, listen, getSession, kivoAnswers, onReachableChange, UNREACHABLE_TEXT } from '../api/bridge.js';
import { formatNumber } from '../api/utils.js';
import { pickRequest } from '../api/pickRequest.js';
import { useUi, useSystemInfo, WorkPanel } from '../state/uiState.jsx';
import { Button } from './Button.jsx';
import { ErrorBanner, MessageBanner } from './Banners.jsx';
import { styles, px } from './styles.js';
import { GenerateScreen } from '../generate/GenerateScreen.jsx';
import { modelRepoFromDeepLinks } from './deepLink.js';
import { QueuePanel } from '../queue/QueuePanel.jsx';
import { RendersBrowser } from '../queue/RendersBrowser.jsx';
import {
  relaunch as relaunchProgram,
  relaunchAnnounced,
  relaunchFailed,
  shownRelaunchNotice,
  watchRelaunch,
  RELAUNCHING_LABEL,
  RESTART_FAILED_EVENT,
} from '../account/updater.js';
// Every screen is part of the page's one bundle: a screen first opened while
// KIVO does not answer still shows, as nothing is left to load from it.
import FullScreenViewer from './FullScreenViewer.jsx';
import FilePicker from './FilePicker.jsx';
import ResizeDialog from '../generate/ResizeDialog.jsx';
import TechLab from '../generate/TechLab.jsx';
import ChatScreen from '../chat/ChatScreen.jsx';
import ModelManager from '../models/ModelManager.jsx';
import NetworkScreen from '../network/NetworkScreen.jsx';
import SettingsScreen from '../account/SettingsScreen.jsx';
import AdminScreen from '../account/AccountForms.jsx';

const TITLE_BAR = 32;
const NAV_BAR = 32;

export const panelTitle = {
  [WorkPanel.Txt2Img]: 'Generate',
  [WorkPanel.LLM]: 'TEXT',
  [WorkPanel.ModelManager]: 'Model Manager',
  [WorkPanel.NetworkRender]: 'Network Rendering',
  [WorkPanel.Settings]: 'Settings',
  [WorkPanel.TechLab]: 'Tech Lab',
  [WorkPanel.Admin]: '',
};

export function App() {
  const ui = useUi();

  function closePanels() {
    ui.setShowQueue(false);
    ui.setShowRenders(false);
  }

  function applyDeepLinks(urls) {
    const repo = modelRepoFromDeepLinks(urls);
    if (repo === undefined) return;
    ui.setWorkPanel(WorkPanel.ModelManager);
    ui.setModelrepo(repo);
    closePanels();
  }

  onMount(() => {
    (async () => {
      try {
        // Every tab shows a relaunch that waits, whichever tab asked for it.
        await watchRelaunch();
        // A relaunch that could not happen says why; KIVO serves on.
        await listen(RESTART_FAILED_EVENT, (event) => {
          relaunchFailed();
          ui.setMessage('');
          ui.setError(String(event.payload));
        });
        await listen('deep-link://new-url', (event) => {
          console.log('deep link:', event.payload);
          applyDeepLinks(event.payload);
        });
        const registered = await invoke('plugin:deep-link|is_registered', { protocol: 'kivo' });
        console.log('regisrerd? ', registered);
      } catch (e) {
        console.log('deep link listener:', e);
      }
    })();
    (async () => {
      const session = await getSession();
      if (!session.window) {
        console.log('not inside the program window: start-up deep link skipped');
        return;
      }
      try {
        const urls = await invoke('plugin:deep-link|get_current');
        if (urls?.length) applyDeepLinks(urls);
      } catch (e) {
        console.log('deep link read:', e);
      }
    })();
    (async () => {
      const session = await getSession();
      const platform = session.platform;
      if (!session.window) document.body.classList.add('browser');
      if (platform === 'macos') document.body.classList.add('macos');
      ui.setCurrentPlatform(platform);
      console.log('get platform', platform);
      if (platform === 'ios') closePanels();
    })();
  });

  const left = () => (ui.showQueue() ? ui.leftPanelWidth() : 33);
  const right = () => (ui.showRenders() ? ui.rightPanelWidth() : 42);
  const top = TITLE_BAR + NAV_BAR;

  return (
    // No stacking context of its own here: the viewers' overlays must
    // cover the page shell's title bar too.
    <div class="container" style={{ width: '100%', height: '100%' }}>
      <div style={{ ...styles.toolbar, position: 'absolute', top: px(TITLE_BAR), height: px(NAV_BAR), left: 0, right: 0 }}>
        <NavigationBar />
      </div>
      <div
        data-testid="queue-panel"
        style={{ ...styles.toolbar, position: 'absolute', top: px(top), bottom: px(ui.bottomPanelHeight()), left: 0, width: px(left()) }}
      >
        <QueuePanel />
      </div>
      <div
        style={{
          ...styles.workplace,
          position: 'absolute',
          top: px(top),
          left: px(left()),
          right: px(right()),
          height: `calc(100% - ${ui.bottomPanelHeight() + top}px)`,
        }}
      >
        <WorkArea />
      </div>
      <div
        style={{
          ...styles.toolbar,
          position: 'absolute',
          top: px(top),
          right: 0,
          width: px(right()),
          height: `calc(100% - ${ui.bottomPanelHeight() + top}px)`,
        }}
      >
        <RendersPanel />
      </div>
      <div style={{ ...styles.toolbar, position: 'absolute', bottom: 0, left: 0, right: 0, height: px(ui.bottomPanelHeight()) }}>
        <StatusBar />
      </div>
      <Suspense>
        <Show when={ui.fullScreenImage()}>
          <FullScreenViewer path={ui.fullScreenImage()} />
        </Show>
        <Show when={pickRequest()}>
          <FilePicker />
        </Show>
        <Show when={ui.effectsSrc()}>
          <ResizeDialog />
        </Show>
      </Suspense>
    </div>
  );
}

function NavigationBar() {
  const ui = useUi();
  const go = (panel, panelsOpen) => {
    ui.setWorkPanel(panel);
    ui.setShowQueue(panelsOpen);
    ui.setShowRenders(panelsOpen);
  };
  return (
    <div style={{ display: 'flex', width: '100%', 'justify-content': 'space-between', 'align-items': 'center', padding: '0 0.5em' }}>
      <div style={{ display: 'flex', 'align-items': 'center', gap: '0.5em' }}>
        <span style={styles.toolbarTitle} data-testid="panel-title">
          {panelTitle[ui.workPanel()] ?? 'Generate'}
        </span>
        <Show when={ui.workPanel() === WorkPanel.Txt2Img}>
          <Button panel title="Wide layout" onClick={() => ui.setGenerateInterfaceWide(!ui.generateInterfaceWide())}>
            {ui.generateInterfaceWide() ? <Columns2 size="1.2em" /> : <Rows2 size="1.2em" />}
          </Button>
        </Show>
      </div>
      <div style={{ display: 'flex', 'align-items': 'center' }}>
        <Button panel active={ui.workPanel() === WorkPanel.Txt2Img} onClick={() => go(WorkPanel.Txt2Img, true)}>
          KIVO IMAGES
        </Button>
        <Button panel active={ui.workPanel() === WorkPanel.LLM} onClick={() => go(WorkPanel.LLM, false)}>
          KIVO TEXT
        </Button>
        <Button panel active={ui.workPanel() === WorkPanel.ModelManager} onClick={() => go(WorkPanel.ModelManager, false)}>
          MODEL BROWSER
        </Button>
      </div>
    </div>
  );
}

function WorkArea() {
  const ui = useUi();
  const is = (panel) => ui.workPanel() === panel;
  return (
    <Suspense>
      <Switch fallback={<GenerateScreen />}>
        <Match when={is(WorkPanel.LLM)}>
          <ChatScreen />
        </Match>
        <Match when={is(WorkPanel.ModelManager)}>
          <ModelManager />
        </Match>
        <Match when={is(WorkPanel.NetworkRender)}>
          <NetworkScreen />
        </Match>
        <Match when={is(WorkPanel.Settings)}>
          <SettingsScreen />
        </Match>
        <Match when={is(WorkPanel.TechLab)}>
          <TechLab />
        </Match>
        <Match when={is(WorkPanel.Admin)}>
          <AdminScreen />
        </Match>
      </Switch>
    </Suspense>
  );
}

function RendersPanel() {
  const ui = useUi();
  const to = (panel) => {
    ui.setShowQueue(false);
    ui.setShowRenders(false);
    ui.setWorkPanel(panel);
  };
  // What the relaunch waits for shows in the status bar until it is over.
  const relaunch = () => relaunchProgram().catch((e) => ui.setError(String(e)));
  return (
    <div style={{ display: 'flex', width: '100%', height: '100%' }}>
      <div data-testid="renders-list" style={{ flex: 1, 'min-width': 0, display: 'flex' }}>
        <RendersBrowser />
      </div>
      <div
        style={{
          width: '32px',
          display: 'flex',
          'flex-direction': 'column',
          'justify-content': 'space-between',
          'align-items': 'center',
          padding: '4px 0',
        }}
      >
        <div style={{ display: 'flex', 'flex-direction': 'column', 'align-items': 'center' }}>
          <Button class="button-panel-icon" minimal title="Show or hide the renders" onClick={() => ui.setShowRenders(!ui.showRenders())}>
            {ui.showRenders() ? <PanelRightClose size="1.2em" /> : <PanelRightOpen size="1.2em" />}
          </Button>
          <Button class="button-panel-icon" minimal title="Network Rendering" onClick={() => to(WorkPanel.NetworkRender)}>
            <Network size="1.2em" />
          </Button>
          <Button class="button-panel-icon" minimal title="Settings" onClick={() => to(WorkPanel.Settings)}>
            <Settings size="1.2em" />
          </Button>
          <Button class="button-panel-icon" minimal title="Tech Lab" onClick={() => to(WorkPanel.TechLab)}>
            <FlaskConical size="1.2em" />
          </Button>
          <Show when={ui.me()?.admin === true}>
            <Button class="button-panel-icon" minimal title="Users" onClick={() => ui.setWorkPanel(WorkPanel.Admin)}>
              <Users size="1.2em" />
            </Button>
          </Show>
        </div>
        {/* One relaunch per wish: no second click while one is announced. */}
        <button
          type="button"
          class="button-minimal button-panel-icon"
          data-testid="relaunch"
          title={relaunchAnnounced() ? RELAUNCHING_LABEL : 'Relaunch'}
          disabled={relaunchAnnounced()}
          style={relaunchAnnounced() ? { opacity: 0.6, cursor: 'default', height: 'auto' } : {}}
          onClick={relaunch}
        >
          <RefreshCw size="1.2em" />
          <Show when={relaunchAnnounced()}>
            <span data-testid="relaunch-label" style={{ display: 'block', 'writing-mode': 'vertical-rl', 'font-size': '0.75em', 'margin-top': '0.3em' }}>
              {RELAUNCHING_LABEL}
            </span>
          </Show>
        </button>
      </div>
    </div>
  );
}

function usePoll(fn, ms, now = true) {
  if (now) fn();
  const timer = setInterval(fn, ms);
  onCleanup(() => clearInterval(timer));
}

function StatusBar() {
  const ui = useUi();
  // useSystemInfo has already read once.
  const { systemInfo, getSystemInfo } = useSystemInfo();
  usePoll(getSystemInfo, 1000, false);
  usePoll(ui.handleGetKivoSettings, 2400);
  usePoll(ui.handleGetMe, 5000);
  const gb = (bytes) => formatNumber((bytes ?? 0) / 1e9, 1);
  const status = () => ui.kivoSettings()?.status ?? '';
  // The last engine status read is stale while KIVO does not answer.
  const [answers, setAnswers] = createSignal(kivoAnswers());
  onCleanup(onReachableChange(setAnswers));
  return (
    <div
      data-testid="status-bar"
      style={{
        display: 'flex',
        width: '100%',
        'align-items': 'center',
        'justify-content': 'space-between',
        'font-size': '0.8em',
        'font-weight': 'bold',
        color: 'rgba(255,255,255,0.34)',
        background: 'rgb(12,12,12)',
        padding: '0 0.8em',
      }}
    >
      <div />
      <div style={{ display: 'flex', 'align-items': 'center' }}>
        <Show when={ui.error()}>
          <ErrorBanner error={ui.error()} onClose={() => ui.setError('')} />
        </Show>
        <Show when={ui.message()}>
          <MessageBanner message={ui.message()} />
        </Show>
        <Show when={shownRelaunchNotice()}>
          <MessageBanner message={shownRelaunchNotice()} />
        </Show>
      </div>
      <div style={{ display: 'flex', 'align-items': 'center', gap: '0.618em' }}>
        <Show when={!answers()}>
          <span data-testid="kivo-unreachable" role="status" style={{ color: 'rgb(255,196,92)' }}>
            {UNREACHABLE_TEXT}
          </span>
        </Show>
        <Show when={ui.me()}>
          <Button panel active={ui.artCloudEnabled()} onClick={() => ui.handleUpdateMe({ enabled: !ui.artCloudEnabled() })}>
            Zav Azavi ${formatNumber(ui.me()?.credits?.available ?? 0, 2)}
          </Button>
        </Show>
        <Show when={systemInfo()}>
          <span data-testid="gpu-memory">
            {gb(systemInfo()?.gpu?.memory_info?.used)}/{gb(systemInfo()?.gpu?.memory_info?.total)}GB
          </span>
          <Button panel active={ui.kivoSettings()?.serve_render_worker === true} onClick={() => ui.handleUpdateRenderWorker(!ui.kivoSettings()?.serve_render_worker)}>
            NR
          </Button>
          <Show when={answers()}>
            <span style={status() === 'RENDERING' ? styles.badgeGreen : styles.badge} data-testid="engine-status">
              {status()}
            </span>
          </Show>
          <span data-testid="version">{systemInfo()?.kivo_version}</span>
        </Show>
      </div>
    </div>
  );
}

