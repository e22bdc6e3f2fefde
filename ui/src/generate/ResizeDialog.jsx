// The resize dialog: new size with an aspect lock and divisibility marks;
// the resized file becomes SOURCE 1.
import { createEffect, createSignal, on, Show } from 'solid-js';
import Lock from 'lucide-solid/icons/lock';
import LockOpen from 'lucide-solid/icons/lock-open';
import Check from 'lucide-solid/icons/check';
import Square from 'lucide-solid/icons/square';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import { localApi } from '../api/client.js';
import { useUi } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { ImageView } from '../layout/ImageView.jsx';
import { currentSizeLine, newSizeLine, resizeForHeight, resizeForWidth, sizeMarks } from './imageRules.js';

const Mark = (p) => (
  <>
    {p.ok === true ? <Check size="0.9em" data-mark="check" /> : p.ok === false ? <Square size="0.9em" data-mark="box" /> : null}
  </>
);

export default function ResizeDialog() {
  const ui = useUi();
  const [current, setCurrent] = createSignal({ width: 1, height: 1 });
  const [next, setNext] = createSignal({ width: 1, height: 1 });
  const [busy, setBusy] = createSignal(false);
  const [locked, setLocked] = createSignal(true);

  createEffect(
    on(ui.effectsSrc, async (src) => {
      if (!src) return;
      try {
        const size = await localApi.Image.getImageMetadata(src);
        setCurrent({ width: size.width, height: size.height });
        setNext({ width: size.width, height: size.height });
      } catch (e) {
        console.error('resize size:', e);
        ui.setError(String(e));
      }
    }),
  );

  async function resize() {
    setBusy(true);
    try {
      const out = await localApi.Image.imageResize(ui.effectsSrc(), next().width, next().height, 'Lanczos3');
      ui.setGenerate({ img2img: out, filename: '', width: next().width, height: next().height });
      ui.setEffectsSrc('');
    } catch (e) {
      console.error('resize:', e);
      ui.setError(String(e));
    } finally {
      setBusy(false);
    }
  }
  const marks = () => sizeMarks(next().width, next().height);
  return (
    <div data-testid="resize-dialog" style={{ position: 'fixed', inset: 0, display: 'flex', 'justify-content': 'center', 'align-items': 'center', 'z-index': 9000, background: 'rgba(0,0,0,0.5)' }}>
      <div style={{ width: '18em', background: '#1e1e1e', 'border-radius': '0.6em', padding: '1em', display: 'flex', 'flex-direction': 'column', gap: '0.3em' }}>
        <ImageView path={ui.effectsSrc()} />
        <div data-testid="resize-current">{currentSizeLine(current().width, current().height)}</div>
        <div class="form-row">
          Width: <input type="number" step={1} data-testid="resize-width" style={{ width: '5em' }} value={next().width} onInput={(e) => setNext({ ...next(), ...resizeForWidth(e.currentTarget.value, current(), locked()) })} />
          <span data-testid="resize-w-marks">
            %16 <Mark ok={marks().w16} />
            %64 <Mark ok={marks().w64} />
          </span>
        </div>
        <div class="form-row">
          Height: <input type="number" step={1} data-testid="resize-height" style={{ width: '5em' }} value={next().height} onInput={(e) => setNext({ ...next(), ...resizeForHeight(e.currentTarget.value, current(), locked()) })} />
          <span data-testid="resize-h-marks">
            %8 <Mark ok={marks().h8} />
            %64 <Mark ok={marks().h64} />
          </span>
        </div>
        <Button minimal testid="resize-lock" title="Aspect lock" onClick={() => setLocked(!locked())}>
          {locked() ? <Lock size="1em" /> : <LockOpen size="1em" />}
        </Button>
        <div data-testid="resize-new">{newSizeLine(next().width, next().height)}</div>
        <div class="form-row">
          <Button testid="resize-go" disabled={busy()} onClick={() => !busy() && resize()}>
            <Show when={!busy()} fallback={<LoaderCircle class="spin" size="1em" />}>
              Resize Image
            </Show>
          </Button>
          <Button onClick={() => ui.setEffectsSrc('')}>Cancel</Button>
        </div>
      </div>
    </div>
  );
}
