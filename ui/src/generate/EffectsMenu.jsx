// "FX": runs an image command on a shown image and puts the new file into
// the form's `slot`; "Resize Image" opens the resize dialog instead.
import { createSignal, For, Show } from 'solid-js';
import X from 'lucide-solid/icons/x';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import { invoke } from '../api/bridge.js';
import { useUi } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { effects } from './imageRules.js';

export function EffectsMenu(props) {
  const ui = useUi();
  const [open, setOpen] = createSignal(false);
  const [busy, setBusy] = createSignal(false);

  async function run(effect) {
    setBusy(true);
    try {
      const out = await invoke(effect.fn, { path: props.src, ...effect.options });
      if (out) {
        ui.setGenerate({ [props.slot]: out, filename: '' });
        // The pane says so when its size takes long; the menu is done.
        ui.takePictureSize(props.slot, out);
      }
    } catch (e) {
      // Said at once: a failed effect (KIVO busy, a picture that cannot be read) is no silent spinner.
      console.error('effect', effect.fn, e);
      ui.setError(String(e));
    } finally {
      setOpen(false);
      setBusy(false);
    }
  }

  return (
    <div style={{ position: 'relative' }}>
      <Button minimal testid="fx" onClick={() => setOpen(!open())}>
        FX
      </Button>
      <Show when={open()}>
        <div data-testid="fx-menu" style={{ position: 'absolute', right: 0, bottom: '100%', 'z-index': 50, width: '10em', background: 'rgb(12,12,12)', 'border-radius': '0.4em', padding: '0.3em', display: 'flex', 'flex-direction': 'column' }}>
          <Show when={!busy()} fallback={<LoaderCircle class="spin" size="1.4em" />}>
            <For each={effects}>
              {(effect) => (
                <Button minimal onClick={() => run(effect)}>
                  {effect.name}
                </Button>
              )}
            </For>
            <Button minimal onClick={() => ui.setEffectsSrc(props.src)}>
              Resize Image
            </Button>
          </Show>
          <Button minimal title="Close" onClick={() => setOpen(false)}>
            <X size="1em" />
          </Button>
        </div>
      </Show>
    </div>
  );
}
