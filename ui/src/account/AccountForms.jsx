// Account screens: register (after the user agreement), log in, password
// reset, the logged-in account's card and the administrators' user list.
// No password, code or key is ever written to the console.
import { createSignal, For, Show, onCleanup } from 'solid-js';
import Eye from 'lucide-solid/icons/eye';
import EyeOff from 'lucide-solid/icons/eye-off';
import Copy from 'lucide-solid/icons/copy';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import { serviceApi, abbreviateMiddle, copyToClipboard, formatNumber, sleep } from '../api/client.js';
import { useUi, useSystemInfo } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { ErrorBanner } from '../layout/Banners.jsx';
import { adminList } from './money.js';
import { accountAddress } from './address.js';

const Spinner = () => <LoaderCircle class="spin" size="1em" />;

function AgreementOverlay(props) {
  return (
    <div data-testid="agreement" style={{ position: 'fixed', inset: 0, background: '#000', 'z-index': 10000, display: 'flex', 'flex-direction': 'column', padding: '2em' }}>
      <div class="scrollbar" style={{ flex: 1, 'overflow-y': 'auto', color: '#fff', 'text-align': 'left' }}>
        <h2>KIVO User Agreement</h2>
        <ol>
          <li>You keep the rights to your prompts and renders; you are responsible for what you create and share.</li>
          <li>Renders sent to the render network are processed on other users' machines; do not send material you may not share.</li>
          <li>Credits are bought in advance, used for network and cloud rendering, and are not refundable once used.</li>
          <li>Do not use the service to break the law or the rights of others; accounts that do may be closed.</li>
          <li>The service is offered as is, without any warranty; availability is not guaranteed.</li>
        </ol>
      </div>
      <Button testid="agree" onClick={props.finished}>
        Agree
      </Button>
    </div>
  );
}

export function RegisterForm(props) {
  const ui = useUi();
  const { systemInfo } = useSystemInfo();
  const [email, setEmail] = createSignal('');
  const [name, setName] = createSignal('');
  const [password, setPassword] = createSignal('');
  const [confirm, setConfirm] = createSignal('');
  const [busy, setBusy] = createSignal(false);
  const [agreement, setAgreement] = createSignal(false);

  function register() {
    if (password() !== confirm()) return ui.setError('Passwords must match');
    if (!accountAddress(email()) || !password() || !name()) return ui.setError('All Fields are Required');
    setAgreement(true);
  }
  async function agreed() {
    ui.setError('');
    setBusy(true);
    setAgreement(false);
    try {
      // The account is stored under this address: the log-in that follows
      // must send the very same one.
      const address = accountAddress(email());
      const input = { email: address, name: name(), password: password() };
      const machine = systemInfo()?.machine_id;
      if (machine) input.machine_id = machine;
      await serviceApi.User.apiRegister(input);
      await serviceApi.User.apiLogin({ email: address, password: password() });
      ui.handleGetMe();
      setEmail('');
      setName('');
      setPassword('');
      setBusy(false);
      props.finished?.();
    } catch (e) {
      ui.setError(String(e));
      setBusy(false);
    }
  }
  const field = (placeholder, value, set, type = 'text', testid) => (
    <input type={type} placeholder={placeholder} data-testid={testid} autocorrect="off" autocapitalize="off" autocomplete="off" value={value()} onChange={(e) => set(e.currentTarget.value)} />
  );
  return (
    <Show when={!busy()}>
      <div data-testid="register-form" style={{ display: 'flex', 'flex-direction': 'column', 'max-width': '20em' }}>
        <h3>Register</h3>
        {field('email', email, setEmail, 'email', 'reg-email')}
        {field('password', password, setPassword, 'password', 'reg-password')}
        {field('confirm password', confirm, setConfirm, 'password', 'reg-confirm')}
        {field('name', name, setName, 'text', 'reg-name')}
        <Button testid="register" onClick={register}>
          Register
        </Button>
      </div>
      <Show when={agreement()}>
        <AgreementOverlay finished={agreed} />
      </Show>
    </Show>
  );
}

export function LoginForm() {
  const ui = useUi();
  const [email, setEmail] = createSignal('');
  const [password, setPassword] = createSignal('');
  const [code, setCode] = createSignal('');
  const [resetMode, setResetMode] = createSignal(false);
  const [visible, setVisible] = createSignal(false);
  const [error, setFormError] = createSignal('');
  const [busy, setBusy] = createSignal(false);
  ui.handleGetMe();

  async function login(pw = password()) {
    setBusy(true);
    try {
      await serviceApi.User.apiLogin({ email: accountAddress(email()), password: pw });
      ui.handleGetMe();
      setBusy(false);
      setFormError('');
      ui.setMessage('');
    } catch (e) {
      setBusy(false);
      setFormError(String(e));
    }
  }
  async function forgot() {
    const address = accountAddress(email());
    if (!address) return;
    setBusy(true);
    try {
      await serviceApi.User.apiRequestResetPassword({ email: address });
      setResetMode(true);
      window.alert('Check your email for a reset code');
    } catch (e) {
      setFormError(String(e));
    }
    setBusy(false);
  }
  async function setNewPassword() {
    if (!accountAddress(email())) return;
    setBusy(true);
    try {
      await serviceApi.User.apiSetPassword({ new_password: password(), code: code() });
      setResetMode(false);
      setBusy(false);
      await sleep(1000);
      await login(password());
      return;
    } catch (e) {
      setFormError(String(e));
    }
    setBusy(false);
  }
  return (
    <Show
      when={!resetMode()}
      fallback={
        <div data-testid="reset-form" style={{ display: 'flex', 'flex-direction': 'column', 'max-width': '20em' }}>
          <h3>Reset Password</h3>
          <input placeholder="reset code from email" data-testid="reset-code" autofocus value={code()} onChange={(e) => setCode(e.currentTarget.value)} />
          <input type="password" placeholder="new password" data-testid="reset-password" value={password()} onChange={(e) => setPassword(e.currentTarget.value)} />
          <div style={{ 'margin-top': '1em' }}>
            <Button testid="set-password" style={{ 'font-size': '10px' }} onClick={setNewPassword}>
              {busy() ? <Spinner /> : 'Set New Password'}
            </Button>
          </div>
        </div>
      }
    >
      <div data-testid="login-form" style={{ display: 'flex', 'flex-direction': 'column', 'max-width': '20em', position: 'relative' }}>
        <h3>Login</h3>
        <input type="email" placeholder="email" data-testid="login-email" autofocus value={email()} onChange={(e) => setEmail(e.currentTarget.value)} />
        <div style={{ position: 'relative', display: 'flex' }}>
          <input type={visible() ? 'text' : 'password'} placeholder="password" data-testid="login-password" style={{ flex: 1 }} value={password()} onChange={(e) => setPassword(e.currentTarget.value)} />
          <Button minimal title="Show password" testid="login-eye" onClick={() => setVisible(!visible())}>
            {visible() ? <EyeOff size="0.9em" /> : <Eye size="0.9em" />}
          </Button>
        </div>
        <Button testid="login" onClick={() => login()}>
          {busy() ? <Spinner /> : 'Login'}
        </Button>
        <Show when={error()}>
          <div data-testid="login-error" style={{ position: 'relative', 'font-size': '0.4em' }}>
            <ErrorBanner error={error()} onClose={() => setFormError('')} />
          </div>
        </Show>
        <div style={{ 'margin-top': '1em' }}>
          <Button testid="forgot" style={{ 'font-size': '10px' }} onClick={forgot}>
            {busy() ? <Spinner /> : 'Forgot password'}
          </Button>
        </div>
      </div>
    </Show>
  );
}

export function AccountCard() {
  const ui = useUi();
  const key = () => ui.kivoSettings()?.rerorez_settings?.api_key ?? '';
  return (
    <div data-testid="account-card" style={{ display: 'flex', 'flex-direction': 'column', padding: '1em', 'margin-bottom': '1em' }}>
      <h3>{ui.me()?.display_name}</h3>
      <div>{ui.me()?.email}</div>
      <Button icon style={{ 'border-radius': '0.4em', 'font-size': '0.618em' }} onClick={() => copyToClipboard(key()).catch(() => {})}>
        API KEY: {abbreviateMiddle(key())} <Copy size="1em" />
      </Button>
      <Button testid="logout" onClick={ui.handleLogout}>
        Logout
      </Button>
    </div>
  );
}

export default function AdminScreen() {
  const ui = useUi();
  const [users, setUsers] = createSignal();
  async function read() {
    try {
      setUsers(await serviceApi.Admin.getAllUsers());
    } catch (e) {
      ui.setError(String(e));
    }
  }
  read();
  ui.handleGetMe();
  const t1 = setInterval(read, 3300);
  const t2 = setInterval(ui.handleGetMe, 5000);
  onCleanup(() => (clearInterval(t1), clearInterval(t2)));
  const list = () => adminList(users());
  return (
    <div data-testid="admin-screen" style={{ width: '100%', padding: '1em' }}>
      <h2>Admin</h2>
      <div data-testid="admin-total">Users Total Credit ${formatNumber(list().total, 2)} </div>
      <For each={list().sorted}>
        {(u) => (
          <div data-testid="admin-user" style={{ display: 'flex', 'justify-content': 'space-between' }}>
            <span>{u.display_name}</span>
            <span>{u.email}</span>
            <span>${formatNumber(u.credits?.available ?? 0, 2)}</span>
          </div>
        )}
      </For>
    </div>
  );
}
