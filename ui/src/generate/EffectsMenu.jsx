// "FX": runs an image command on a shown image and puts the new file into
// the form's `slot`; "Resize Image" opens the resize dialog instead. An
// effect that takes long is said so, with a way to stop it (state/effectRuns.js).
import { createEffect, For, Show, createSignal } from 'solid-js';
import X from 'lucide-solid/icons/x';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import { useUi } from '../state/uiState.jsx';
import { createEffectRun } from '../state/effectRuns.js';
import { Button } from '../layout/Button.jsx';
import { effects } from './imageRules.js';

export function EffectsMenu(props) {
  const ui = useUi();
  const [open, setOpen] = createSignal(false);
  const effect = createEffectRun();
  // What the page says of a slow effect is seen even where the menu was closed.
  createEffect(() => effect.note() && setOpen(true));

  async function run(chosen) {
    try {
      const out = await effect.run(chosen, props.src);
      if (out) {
        ui.setGenerate({ [props.slot]: out, filename: '' });
        // The pane says so when its size takes long; the menu is done.
        ui.takePictureSize(props.slot, out);
      }
      // Stopped: the menu stays open and free for another.
      if (out !== null) setOpen(false);
    } catch (e) {
      // Said at once: a failed effect (KIVO busy, a picture that cannot be read) is no silent spinner.
      console.error('effect', chosen.fn, e);
      ui.setError(String(e));
      setOpen(false);
    }
  }

  return (
    <div style={{ position: 'relative' }}>
      <Button minimal testid="fx" onClick={() => setOpen(!open())}>
        FX
      </Button>
      <Show when={open()}>
        <div data-testid="fx-menu" style={{ position: 'absolute', right: 0, bottom: '100%', 'z-index': 50, width: effect.note() ? '16em' : '10em', background: 'rgb(12,12,12)', 'border-radius': '0.4em', padding: '0.3em', display: 'flex', 'flex-direction': 'column' }}>
          <Show
            when={!effect.running()}
            fallback={
              <>
                <LoaderCircle class="spin" size="1.4em" />
                <Show when={effect.note()}>
                  <div role="status" data-testid="fx-slow" style={{ margin: '0.3em', color: 'rgb(255,196,92)', 'font-weight': 'bold', 'word-break': 'break-word' }}>
                    {effect.note()}
                  </div>
                  <Button minimal testid="fx-stop" onClick={() => effect.stop()}>
                    Stop
                  </Button>
                </Show>
              </>
            }
          >
            <For each={effects}>
              {(choice) => (
                <Button minimal onClick={() => run(choice)}>
                  {choice.name}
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
