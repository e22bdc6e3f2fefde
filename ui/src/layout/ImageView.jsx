// A file from disk shown through the asset route. Images get a time stamp
// renewed every 7 to 12 s so a file a render rewrites is reloaded; videos
// keep a plain address.
import { createSignal, onCleanup, Show } from 'solid-js';
import { convertFileSrc, stampedFileSrc } from '../api/bridge.js';
import { useUi } from '../state/uiState.jsx';

export const isVideo = (path) => /\.(mov|mp4)$/i.test(path ?? '');

export function ImageView(props) {
  const { setFullScreenImage } = useUi();
  const [stamp, setStamp] = createSignal(Date.now());
  let img;
  // A picture still loading is not asked for anew: a large one on a busy
  // machine would start over each time and never show.
  const timer = setInterval(() => (!img || img.complete) && setStamp(Date.now()), 7000 + Math.random() * 5000);
  onCleanup(() => clearInterval(timer));
  const src = () => (isVideo(props.path) ? convertFileSrc(props.path) : stampedFileSrc(props.path, stamp()));
  const box = () => (props.minWidth ? { 'min-width': '20em', 'min-height': '20em' } : {});
  // `fill`: cover the (positioned) parent and fit the image inside it.
  const place = () => (props.fill ? { position: 'absolute', inset: 0 } : { 'max-height': '100%' });
  return (
    <div style={{ display: 'flex', 'justify-content': 'center', 'align-items': 'center', ...place(), ...box() }}>
      <Show
        when={isVideo(props.path)}
        fallback={
          <img
            ref={img}
            src={src()}
            loading="lazy"
            alt=""
            style={{ 'object-fit': 'contain', 'max-height': '100%', 'max-width': '100%', cursor: 'pointer' }}
            onClick={() => setFullScreenImage(props.path)}
          />
        }
      >
        <video src={src()} controls loop style={{ 'max-height': '100%', 'max-width': '100%' }} />
      </Show>
    </div>
  );
}
