// The page's entry: opens the session with the program, then wires the title
// bar and renders the interface into #root. A page without a session (opened
// bare, or one the program does not know) says how to open KIVO instead and
// calls nothing. A session the program stops knowing later brings up a
// notice over the interface, which stays as it is until the session is back.
import { render } from 'solid-js/web';
import '@thisbeyond/solid-select/style.css';
import './styles/index.css';
import { wireTitlebar } from './layout/titlebar.js';
import { UiProvider } from './state/uiState.jsx';
import { App } from './layout/App.jsx';
import { startSession, onSessionLost, onSessionBack } from './api/bridge.js';
import { NoSession } from './layout/NoSession.jsx';
import { SessionLostNotice } from './layout/SessionLostNotice.jsx';
import { showPngsUprightWhereTheEngineDoesNot } from './layout/uprightPictures.js';

const root = document.getElementById('root');

function showNoSession(reason) {
  // Without a session nothing says this is the program's window: no window buttons.
  document.body.classList.add('browser');
  root.replaceChildren();
  render(() => <NoSession reason={reason} />, root);
}

let notice = null; // {element, dispose} while the session is refused

function showSessionLost() {
  if (notice) return;
  const element = document.createElement('div');
  document.body.append(element);
  notice = { element, dispose: render(() => <SessionLostNotice />, element) };
}

function hideSessionLost() {
  notice?.dispose();
  notice?.element.remove();
  notice = null;
}

startSession().then((state) => {
  if (state !== 'open') {
    showNoSession(state);
    return;
  }
  wireTitlebar();
  showPngsUprightWhereTheEngineDoesNot();
  render(
    () => (
      <UiProvider>
        <App />
      </UiProvider>
    ),
    root,
  );
  onSessionLost(showSessionLost);
  onSessionBack(hideSessionLost);
});
