// The Tech Lab: the form's first source through the autoencoder and back.
import { createEffect, createSignal, Show, onCleanup } from 'solid-js';
import ImageIcon from 'lucide-solid/icons/image';
import X from 'lucide-solid/icons/x';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import { baseName, localApi } from '../api/client.js';
import { useUi } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { ImageView } from '../layout/ImageView.jsx';
import { SlowPictureNote } from '../layout/SlowPictureNote.jsx';
import { styles } from '../layout/styles.js';
import { onFileDrop } from '../layout/fileDrop.js';
import { EffectsMenu } from './EffectsMenu.jsx';
import { missingFilesText } from '../state/fileSlots.js';

function TechLabStage() {
  const ui = useUi();
  const g = ui.generate;
  const [output, setOutput] = createSignal('');
  const [busy, setBusy] = createSignal(false);

  // A render shown on the Generate screen becomes the source here, when its
  // file exists: a missing file is never a source.
  createEffect(() => {
    const file = g.filename;
    if (!file) return;
    ui.setGenerate({ filename: '' });
    ui.fileExists(file).then((there) => {
      if (there) ui.setGenerate({ img2img: file });
      else ui.setError(missingFilesText([{ key: 'filename', path: file }]));
    });
  });

  onCleanup(
    onFileDrop((paths) => {
      const path = paths[0];
      ui.setGenerate({ filename: '', img2img: path });
      return ui.takePictureSize('img2img', path);
    }),
  );

  async function roundTrip() {
    setBusy(true);
    try {
      const out = await localApi.Generation.vaeEncodeDecode(g.img2img);
      if (out) setOutput(out);
    } catch (e) {
      // A failed round trip is an error, never an image.
      console.error('vae encode/decode:', e);
      ui.setError(String(e));
    } finally {
      setBusy(false);
    }
  }

  const Bar = (p) => <div style={{ ...styles.imageSub, gap: '0.3em' }}>{p.children}</div>;
  return (
    <div style={{ flex: 1, display: 'flex', 'flex-direction': ui.generateInterfaceWide() ? 'row' : 'column', gap: '0.5em', 'min-height': 0 }}>
      <Show when={g.img2img}>
        <div data-testid="lab-source" style={{ flex: 1, 'min-height': 0, display: 'flex', 'flex-direction': 'column' }}>
          <div style={{ flex: 1, 'min-height': 0, position: 'relative' }}>
            <ImageView fill path={g.img2img} testid="lab-source" />
            <SlowPictureNote slot="img2img" testid="lab-source-slow" />
          </div>
          <Bar>
            <span style={styles.imageSubLabel}>SOURCE: {baseName(g.img2img)}</span>
            <Button minimal title="Close" onClick={() => ui.setGenerate({ img2img: '' })}>
              <X size="0.9em" />
            </Button>
            <EffectsMenu src={g.img2img} slot="img2img" />
            <Button testid="vae-roundtrip" onClick={roundTrip}>
              <Show when={!busy()} fallback={<LoaderCircle class="spin" size="1em" />}>
                VAE Encode/Decode
              </Show>
            </Button>
          </Bar>
        </div>
      </Show>
      <Show when={output()}>
        <div data-testid="lab-output" style={{ flex: 1, 'min-height': 0, display: 'flex', 'flex-direction': 'column' }}>
          <div style={{ flex: 1, 'min-height': 0, position: 'relative' }}>
            <ImageView fill path={output()} />
          </div>
          <Bar>
            <span style={styles.imageSubLabel}>OUTPUT: {baseName(output())}</span>
            <Button minimal title="Close" onClick={() => setOutput('')}>
              <X size="0.9em" />
            </Button>
            <Button minimal title="Use as source" onClick={() => (ui.setGenerate({ img2img: output() }), setOutput(''))}>
              <ImageIcon size="0.9em" />
            </Button>
          </Bar>
        </div>
      </Show>
      <Show when={!g.filename && !g.img2img}>
        <h4 style={{ margin: 'auto' }}>Drag 'n' drop a file here</h4>
      </Show>
    </div>
  );
}

export default function TechLab() {
  return (
    <div data-testid="tech-lab" style={{ display: 'flex', 'flex-direction': 'column', width: '100%', height: '100%', padding: '1em' }}>
      <h2 style={{ margin: '0 0 0.5em' }}>Tech Lab</h2>
      <TechLabStage />
    </div>
  );
}
