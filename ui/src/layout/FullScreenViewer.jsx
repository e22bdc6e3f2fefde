// The full-window image. It closes with a click anywhere, the Escape key or
// its close button.
import { createSignal, onCleanup } from 'solid-js';
import X from 'lucide-solid/icons/x';
import { convertFileSrc, stampedFileSrc } from '../api/bridge.js';
import { useUi } from '../state/uiState.jsx';
import { isVideo } from './ImageView.jsx';

export default function FullScreenViewer(props) {
  const { setFullScreenImage } = useUi();
  const [stamp, setStamp] = createSignal(Date.now());
  const timer = setInterval(() => setStamp(Date.now()), 3000);
  onCleanup(() => clearInterval(timer));
  const close = () => setFullScreenImage('');
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    // Other Escape handlers (a dialog below) must not act on the same press.
    e.stopPropagation();
    close();
  };
  window.addEventListener('keydown', onKey, true);
  onCleanup(() => window.removeEventListener('keydown', onKey, true));
  const src = () => (isVideo(props.path) ? convertFileSrc(props.path) : stampedFileSrc(props.path, stamp()));
  return (
    <div
      data-testid="full-screen-viewer"
      role="dialog"
      aria-modal="true"
      aria-label="Image viewer"
      onClick={close}
      style={{
        position: 'fixed',
        inset: 0,
        background: '#000',
        'z-index': 100000,
        display: 'flex',
        'justify-content': 'center',
        'align-items': 'center',
      }}
    >
      {isVideo(props.path) ? (
        <video src={src()} autoplay loop style={{ 'max-height': '100vh', 'max-width': '100vw' }} />
      ) : (
        <img src={src()} alt="" style={{ 'max-height': '100vh', 'object-fit': 'contain' }} />
      )}
      <button
        type="button"
        class="viewer-close"
        data-testid="viewer-close"
        title="Close (Esc)"
        aria-label="Close"
        onClick={(e) => {
          e.stopPropagation();
          close();
        }}
      >
        <X size="1.6em" />
      </button>
    </div>
  );
}
