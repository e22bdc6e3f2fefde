// A file from disk shown through the asset route. Images get a time stamp
// renewed every 7 to 12 s so a file a render rewrites is reloaded; videos
// keep a plain address. A picture the route refuses (KIVO does not decode
// it for its cost, nor has the browser decode it) says why in its place.
import { createEffect, createSignal, on, onCleanup, Show } from 'solid-js';
import { convertFileSrc, stampedFileSrc } from '../api/bridge.js';
import { useUi } from '../state/uiState.jsx';
import { refusedPictureText, whyRefused } from '../state/pictureReads.js';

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
  const [refusal, setRefusal] = createSignal('');
  createEffect(on(() => props.path, () => setRefusal('')));
  // Asked once its load failed: the answer of an address since left is dropped.
  async function failed(event) {
    const address = event.currentTarget.getAttribute('src');
    const path = props.path;
    const reason = await whyRefused(address);
    if (props.path === path) setRefusal(reason);
  }
  const box = () => (props.minWidth ? { 'min-width': '20em', 'min-height': '20em' } : {});
  // `fill`: cover the (positioned) parent and fit the image inside it.
  const place = () => (props.fill ? { position: 'absolute', inset: 0 } : { position: 'relative', 'max-height': '100%' });
  return (
    <div style={{ display: 'flex', 'justify-content': 'center', 'align-items': 'center', ...place(), ...box() }}>
      <Show
        when={isVideo(props.path)}
        fallback={
          <>
            <img
              ref={img}
              src={src()}
              loading="lazy"
              alt=""
              style={{ 'object-fit': 'contain', 'max-height': '100%', 'max-width': '100%', cursor: 'pointer', visibility: refusal() ? 'hidden' : undefined }}
              onClick={() => setFullScreenImage(props.path)}
              onLoad={() => setRefusal('')}
              onError={failed}
            />
            <Show when={refusal()}>
              {/* A pane says why in full; a thumbnail (a render in a list, a
                  queue card) has no room for a sentence: a word, the reason
                  on hover. */}
              <Show
                when={props.fill}
                fallback={
                  <div role="status" title={refusedPictureText(props.path, refusal())} style={{ padding: '0.3em', color: 'rgb(255,140,120)', 'font-weight': 'bold', 'font-size': '0.8em', 'text-align': 'center' }}>
                    Not shown
                  </div>
                }
              >
                <div
                  role="status"
                  data-testid={props.testid ? `${props.testid}-refused` : undefined}
                  style={{ position: 'absolute', left: '1em', right: '1em', top: '1em', padding: '0.5em 0.8em', 'border-radius': '0.6em', background: 'rgba(12,12,12,0.88)', color: 'rgb(255,140,120)', 'font-weight': 'bold', 'text-align': 'center', 'word-break': 'break-word' }}
                >
                  {refusedPictureText(props.path, refusal())}
                </div>
              </Show>
            </Show>
          </>
        }
      >
        <video src={src()} controls loop style={{ 'max-height': '100%', 'max-width': '100%' }} />
      </Show>
    </div>
  );
}
