// The Generate screen's image stage: SOURCE 1, SOURCE 2 and RENDER panes
// with their tools, and window-wide file drops.
import { batch, Show, onCleanup } from 'solid-js';
import ImageIcon from 'lucide-solid/icons/image';
import FolderOpen from 'lucide-solid/icons/folder-open';
import RefreshCw from 'lucide-solid/icons/refresh-cw';
import X from 'lucide-solid/icons/x';
import { localApi } from '../api/client.js';
import { useUi } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { ImageView } from '../layout/ImageView.jsx';
import { SlowPictureNote } from '../layout/SlowPictureNote.jsx';
import { styles } from '../layout/styles.js';
import { onFileDrop } from '../layout/fileDrop.js';
import { openPath } from '../queue/RendersBrowser.jsx';
import { EffectsMenu } from './EffectsMenu.jsx';
import { normalizeLoadedRecord, paneFileName, sourceModeFor } from './imageRules.js';

export function Pane(props) {
  return (
    <div data-testid={props.testid} data-path={props.path} style={{ flex: 1, 'min-width': 0, 'min-height': 0, display: 'flex', 'flex-direction': 'column', 'max-height': '100%' }}>
      <div style={{ flex: 1, 'min-height': 0, position: 'relative' }}>
        <ImageView fill path={props.path} testid={props.testid} />
        <SlowPictureNote slot={props.slot} testid={`${props.testid}-slow`} />
      </div>
      <div style={styles.imageSub}>
        <Button minimal testid={`${props.testid}-label`} onClick={props.onLabel}>
          <span style={styles.imageSubLabel}>{props.label}</span> <ImageIcon size="0.9em" />
        </Button>
        <Show when={props.onOpen !== false}>
          <Button minimal title="Open" onClick={() => openPath(props.path)}>
            <FolderOpen size="0.9em" />
          </Button>
        </Show>
        {props.extra}
        <span style={{ flex: 1, 'font-size': '0.7em', overflow: 'hidden', 'white-space': 'nowrap' }} data-testid={`${props.testid}-name`}>
          {paneFileName(props.path)}
        </span>
        <Button minimal title="Close" testid={`${props.testid}-close`} onClick={props.onClose}>
          <X size="0.9em" />
        </Button>
        <EffectsMenu src={props.path} slot={props.fxSlot} />
      </div>
    </div>
  );
}

export function ImageStage() {
  const ui = useUi();
  const g = ui.generate;
  const set = ui.generateSetters;

  // A render of KIVO's (its record inside) goes to RENDER with the form it
  // was made with; any other picture to SOURCE 1. It shows there at once,
  // its size following (the pane says so when that takes long).
  async function dropped(paths) {
    const path = paths[0];
    let record;
    try {
      record = await localApi.Files.pngLoadMetadata(path);
    } catch (e) {
      console.log('no render record in the dropped file', e);
    }
    if (record) {
      batch(() => {
        ui.setGenerate({ filename: '', img2img: '' });
        ui.setGenerate(normalizeLoadedRecord(record));
        ui.setGenerate({ filename: path });
        ui.setShowWelcome(false);
      });
      await ui.takePictureSize('filename', path, { setsSize: false });
    } else {
      batch(() => {
        ui.resetGenerate();
        ui.setGenerate({ filename: '', img2img: path });
      });
      await ui.takePictureSize('img2img', path);
    }
  }
  onCleanup(onFileDrop(dropped));

  function renderToSource() {
    const file = g.filename;
    ui.setGenerate({ img2img: file, filename: '', img2img_mode: sourceModeFor(g.pipeline) });
    return ui.takePictureSize('img2img', file);
  }

  return (
    <div data-testid="image-area" style={{ flex: 1, 'min-width': 0, 'min-height': 0, display: 'flex', 'flex-direction': ui.generateInterfaceWide() ? 'row' : 'column', gap: '0.5em', padding: '0.5em' }}>
      <Show when={g.img2img}>
        <Pane testid="pane-source1" label="SOURCE 1:" path={g.img2img} onLabel={() => ui.setGenerate({ filename: g.img2img, img2img: '' })} onClose={() => set.setImg2Img('')} slot="img2img" fxSlot="img2img" />
      </Show>
      <Show when={g.img2img2}>
        <Pane testid="pane-source2" label="SOURCE 2:" path={g.img2img2} onLabel={() => ui.setGenerate({ filename: g.img2img2, img2img2: '' })} onClose={() => set.setImg2Img2('')} slot="img2img2" fxSlot="img2img2" />
      </Show>
      <Show when={g.filename}>
        <Pane
          testid="pane-render"
          label="RENDER:"
          path={g.filename}
          onLabel={renderToSource}
          onClose={() => set.setFilename('')}
          slot="filename"
          fxSlot="img2img"
          extra={
            <Button minimal title="Reload render" onClick={() => ui.handleLoadRender(g.filename)}>
              <RefreshCw size="0.9em" />
            </Button>
          }
        />
      </Show>
      <Show when={!g.filename && !g.img2img}>
        <div class="container" data-testid="welcome" style={{ margin: 'auto' }}>
          <Show when={ui.showWelcome()}>
            <h1>KIVO</h1>
          </Show>
          <h4>Drag 'n' drop a file here</h4>
        </div>
      </Show>
    </div>
  );
}
