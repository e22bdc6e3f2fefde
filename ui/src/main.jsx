// The page's entry: opens the session with the program, then wires the title
// bar and renders the interface into #root. A page without a session (opened
// bare, or one the program no longer knows) says how to open KIVO instead
// and calls nothing.
import { render } from 'solid-js/web';
import '@thisbeyond/solid-select/style.css';
import './styles/index.css';
import { wireTitlebar } from './layout/titlebar.js';
import { UiProvider } from './state/uiState.jsx';
import { App } from './layout/App.jsx';
import { startSession, onSessionLost } from './api/bridge.js';
import { NoSession } from './layout/NoSession.jsx';

const root = document.getElementById('root');

function showNoSession(dispose) {
  dispose?.();
  // Without a session nothing says this is the program's window: no window buttons.
  document.body.classList.add('browser');
  root.replaceChildren();
  render(() => <NoSession />, root);
}

startSession().then((state) => {
  if (state !== 'open') {
    showNoSession();
    return;
  }
  wireTitlebar();
  const dispose = render(
    () => (
      <UiProvider>
        <App />
      </UiProvider>
    ),
    root,
  );
  onSessionLost(() => showNoSession(dispose));
});
