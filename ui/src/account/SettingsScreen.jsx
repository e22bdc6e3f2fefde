// The Settings screen: updates, the account, where renders go, network
// rendering on this machine, the Python environment, what the picture
// workers run under and this machine's id.
import { createSignal, onCleanup, Show } from 'solid-js';
import Copy from 'lucide-solid/icons/copy';
import Sparkles from 'lucide-solid/icons/sparkles';
import { localApi, RenderLocation, abbreviateMiddle, copyToClipboard } from '../api/client.js';
import { useUi, useSystemInfo } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { ProgressBar } from '../layout/hooks.jsx';
import { styles } from '../layout/styles.js';
import { Choice } from '../generate/Choice.jsx';
import { AccountCard, LoginForm, RegisterForm } from './AccountForms.jsx';
import { checkForUpdate, installUpdate } from './updater.js';

function UpdateChecker() {
  const ui = useUi();
  const [update, setUpdate] = createSignal();
  const [progress, setProgress] = createSignal();
  checkForUpdate()
    .then((u) => {
      if (!u) return;
      const text = `found update ${u.version} from ${u.date} with notes ${u.body}`;
      ui.setError(text);
      console.log(text);
      setUpdate(u);
    })
    .catch((e) => console.log('update check:', e));
  async function install() {
    try {
      await installUpdate(update(), (step) => {
        setProgress(step);
        ui.setError(step.text);
      });
    } catch (e) {
      ui.setError(String(e));
    }
  }
  return (
    <div data-testid="update-checker" style={{ display: 'flex', 'align-items': 'center', gap: '0.5em' }}>
      <Sparkles size="0.9em" />
      <Show when={update()}>
        <span>
          KIVO {update().version}
        </span>
        <Button testid="update-install" onClick={install}>
          Install and restart
        </Button>
      </Show>
      <Show when={progress()}>
        <div style={{ width: '12em' }}>
          <ProgressBar testid="update-progress" fraction={progress().fraction} />
        </div>
      </Show>
    </div>
  );
}

// "Reinstall Python Env" and what the reset did: removed, or why not.
function ResetVenv() {
  const [outcome, setOutcome] = createSignal();
  const [busy, setBusy] = createSignal(false);
  async function reset() {
    if (busy()) return;
    setBusy(true);
    setOutcome(undefined);
    try {
      const answer = await localApi.Files.resetVenv();
      console.log('reset venv', answer);
      setOutcome({ failed: false, text: resetVenvDone });
    } catch (e) {
      console.log('reset venv', e);
      setOutcome({ failed: true, text: String(e) });
    } finally {
      setBusy(false);
    }
  }
  return (
    <div style={{ display: 'flex', 'flex-direction': 'column', gap: '0.4em' }}>
      <div>
        <Button icon testid="reset-venv" disabled={busy()} style={{ 'border-radius': '0.4em', 'font-size': '0.618em' }} onClick={reset}>
          Reinstall Python Env
        </Button>
      </div>
      <Show when={outcome()}>
        <div data-testid="reset-venv-outcome" data-failed={String(outcome().failed)} style={{ 'font-size': '0.8em', color: outcome().failed ? '#ff8a80' : 'inherit' }}>
          {outcome().text}
        </div>
      </Show>
    </div>
  );
}

export const resetVenvDone = 'The Python environment was removed: the next render that needs it sets it up again.';

export default function SettingsScreen() {
  const ui = useUi();
  const { systemInfo, getSystemInfo } = useSystemInfo();
  // KIVO decides the workers' confinement at their first start.
  const infoTimer = setInterval(getSystemInfo, 5000);
  onCleanup(() => clearInterval(infoTimer));
  const [registering, setRegistering] = createSignal(false);
  const row = (title, control) => (
    <div style={{ display: 'flex', 'align-items': 'center', 'justify-content': 'space-between', width: '100%' }}>
      <h5>{title}</h5>
      <div style={{ width: '9em' }}>{control}</div>
    </div>
  );
  return (
    <div data-testid="settings-screen" class="scrollbar" style={{ width: '100%', height: '100%', 'overflow-y': 'auto', padding: '1em' }}>
      <div style={{ ...styles.unit, ...styles.unit_bg, 'flex-direction': 'column', padding: '1em' }}>
        <UpdateChecker />
        <Show when={!ui.me()}>
          <div style={styles.section}>
            <Show
              when={registering()}
              fallback={
                <>
                  <LoginForm />
                  <div>
                    Do you need an account? <Button testid="to-register" onClick={() => setRegistering(true)}>Register for KIVO</Button>
                  </div>
                </>
              }
            >
              <RegisterForm finished={() => setRegistering(false)} />
              <div>
                Already have an account? <Button testid="to-login" onClick={() => setRegistering(false)}>Login KIVO</Button>
              </div>
            </Show>
          </div>
        </Show>
        <div style={styles.section}>
          <h3>Network Settings</h3>
          {row(
            'Your Default Render Location',
            <Choice
              testid="settings-location"
              options={[RenderLocation.Network, RenderLocation.Local]}
              value={ui.renderLocation()}
              onPick={(v) => {
                console.log('called in on change location');
                ui.handleUpdateRenderLocation(v);
              }}
            />,
          )}
          {row(
            'KIVO Network Rendering on this GPU',
            <input
              type="checkbox"
              id="serverRenderWorker"
              checked={ui.renderWorker()}
              onChange={(e) => {
                console.log('check value');
                ui.handleUpdateRenderWorker(e.currentTarget.checked);
              }}
            />,
          )}
          {row(
            'Auto Download Image from Network Render',
            <input type="checkbox" id="autoDownloadImages" checked={ui.autoDownloadImages()} onChange={(e) => ui.handleUpdateAutoDownloadImages(e.currentTarget.checked)} />,
          )}
        </div>
        <div style={styles.section}>
          <h3>Python Diffusers &amp; Transformers</h3>
          <ResetVenv />
        </div>
        <Show when={systemInfo()?.picture_workers}>
          <div style={styles.section}>
            <h3>Picture Workers</h3>
            <div data-testid="picture-protection">{systemInfo().picture_protection || systemInfo().picture_workers}</div>
            <Show when={systemInfo().picture_protection}>
              <details data-testid="picture-workers-details" style={{ 'font-size': '0.8em', 'margin-top': '0.4em' }}>
                <summary style={{ cursor: 'pointer' }}>Details</summary>
                <div data-testid="picture-workers">{systemInfo().picture_workers}</div>
              </details>
            </Show>
          </div>
        </Show>
        <Show when={ui.me()}>
          <AccountCard />
        </Show>
        <Show when={systemInfo()}>
          <div data-testid="machine-row" style={{ display: 'flex', 'align-items': 'center', gap: '0.4em' }}>
            This Machine ID: {systemInfo().machine_id}
            <Button icon style={{ 'border-radius': '0.4em', 'font-size': '0.618em' }} onClick={() => copyToClipboard(systemInfo().machine_id).catch(() => {})}>
              {abbreviateMiddle(systemInfo().machine_id)} <Copy size="1em" />
            </Button>
          </div>
        </Show>
      </div>
    </div>
  );
}
