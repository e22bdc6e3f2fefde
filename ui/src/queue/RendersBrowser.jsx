// The renders browser: the files of the renders folder or of one project,
// newest first, as cards keyed by path, with the project toolbar.
import { createEffect, createSignal, For, on, Show, onCleanup } from 'solid-js';
import FileImage from 'lucide-solid/icons/file-image';
import FolderOpen from 'lucide-solid/icons/folder-open';
import Wrench from 'lucide-solid/icons/wrench';
import Trash2 from 'lucide-solid/icons/trash-2';
import Plus from 'lucide-solid/icons/plus';
import { localApi, parentWithin } from '../api/client.js';
import { useUi, renderFilesStore, BrowserView } from '../state/uiState.jsx';
import { Button } from '../layout/Button.jsx';
import { ImageView } from '../layout/ImageView.jsx';
import { useDragResize } from '../layout/hooks.jsx';
import { styles } from '../layout/styles.js';
import { Choice } from '../generate/Choice.jsx';
import { projectLabel } from './queueRules.js';

const isVideoPath = (p) => /\.(mov|mp4)$/i.test(p ?? '');

export function openPath(path) {
  const run = isVideoPath(path) ? localApi.Files.openFinder(path) : localApi.Files.openFileInApp(path);
  return run.catch((e) => console.error('open:', e));
}

function RendersToolbar() {
  const ui = useUi();
  const [newProjectOpen, setNewProjectOpen] = createSignal(false);
  const [newProjectName, setNewProjectName] = createSignal('');
  const timer = setInterval(ui.getProjects, 2000);
  onCleanup(() => clearInterval(timer));

  async function create() {
    try {
      await localApi.Files.createRenderProject(newProjectName());
      setNewProjectOpen(false);
      setNewProjectName('');
      ui.getProjects();
    } catch (e) {
      console.error('create project:', e);
    }
  }
  const renders = () => ui.browserView() === BrowserView.Renders;
  let appRoot;
  // ".." goes up one folder but never above the app folder.
  async function choose(value) {
    if (value !== '..') return ui.setCurrentProject(value);
    appRoot ??= String((await localApi.Files.appDir()) ?? '').replace(/\/+$/, '');
    const current = ui.currentProject();
    const here = current === '/' ? `${appRoot}/renders` : current;
    ui.setCurrentProject(appRoot ? parentWithin(appRoot, here) : current);
  }
  return (
    <div style={{ display: 'flex', 'align-items': 'center', 'flex-wrap': 'wrap', gap: '0.2em', padding: '0.3em', 'font-size': '0.8em' }}>
      <span style={styles.toolbarTitle}>{renders() ? 'Projects' : 'Files'}</span>
      <Button panel active={renders()} onClick={() => ui.setBrowserView(BrowserView.Renders)}>
        R
      </Button>
      <Button panel active={!renders()} onClick={() => ui.setBrowserView(BrowserView.Files)}>
        F
      </Button>
      <Show when={renders()} fallback={<span>File browser soon..</span>}>
        <Choice
          testid="project-select"
          width="8em"
          options={ui.projectOptions()}
          value={ui.currentProject()}
          label={projectLabel}
          onPick={choose}
        />
        <Button minimal title="New project" testid="project-new" onClick={() => setNewProjectOpen(!newProjectOpen())}>
          <Plus size="1em" />
        </Button>
        <Show when={newProjectOpen()}>
          <input
            data-testid="project-name"
            style={{ width: '10em', background: 'rgba(128,128,128,0.1)' }}
            value={newProjectName()}
            onChange={(e) => setNewProjectName(e.currentTarget.value)}
          />
          <Button style={{ color: '#000' }} testid="project-create" onClick={create}>
            CREATE
          </Button>
        </Show>
      </Show>
    </div>
  );
}

function RenderFileCard(props) {
  const ui = useUi();
  const [actionsOpen, setActionsOpen] = createSignal(false);
  const selected = () => ui.generate.filename === props.src;
  let el;
  // Only the card area scrolls: scrollIntoView would move the whole page.
  createEffect(
    on(selected, (s) => {
      const area = el?.parentElement;
      if (!s || !area) return;
      area.scrollTo({ top: el.offsetTop - area.clientHeight / 2 + el.clientHeight / 2, behavior: 'smooth' });
    }),
  );

  function asSource() {
    ui.setGenerate({ img2img: props.src, filename: '' });
    return ui.takePictureSize('img2img', props.src);
  }
  function moveTo(choice) {
    setActionsOpen(false);
    if (choice === ui.currentProject()) return;
    localApi.Files.moveToProject(props.src, choice).catch((e) => console.error('move:', e));
  }
  return (
    <div
      ref={el}
      data-testid="render-file"
      data-path={props.src}
      data-selected={selected()}
      onMouseDown={(e) => e.target.tagName !== 'INPUT' && !e.target.closest('.solid-select-container') && e.preventDefault()}
      style={{
        display: 'flex',
        'flex-direction': 'column',
        'max-width': '12em',
        padding: '0.42em 0.42em 0.1em 0.42em',
        'border-radius': '0.4em',
        border: '1px solid transparent',
        background: selected() ? 'rgba(253,254,255,0.24)' : 'rgb(34,34,34)',
      }}
    >
      <ImageView path={props.src} />
      <div style={{ display: 'flex', 'font-size': '0.72em' }}>
        <Button minimal title="Load" testid="file-load" onClick={() => ui.handleLoadRender(props.src)}>
          <FileImage size="1.2em" />
        </Button>
        <Button minimal title="Open" testid="file-open" onClick={() => openPath(props.src)}>
          <FolderOpen size="1.2em" />
        </Button>
        <Button minimal title="Actions" testid="file-actions" onClick={() => setActionsOpen(!actionsOpen())}>
          <Wrench size="1.2em" />
        </Button>
      </div>
      <Show when={actionsOpen()}>
        <div style={{ display: 'flex', 'align-items': 'center', 'font-size': '0.72em' }}>
          <Button minimal testid="file-src" onClick={asSource}>
            Src
          </Button>
          <Choice testid="file-move" placeholder="Move to" options={ui.projectOptions()} label={projectLabel} onPick={moveTo} />
          <Button minimal title="Delete" testid="file-delete" onClick={() => localApi.Files.deleteRenderFile(props.src).catch((e) => console.error('delete:', e))}>
            <Trash2 size="1.2em" />
          </Button>
        </div>
      </Show>
    </div>
  );
}

export function RendersBrowser() {
  const ui = useUi();
  const { renderFiles, handleGetRenderFiles } = renderFilesStore;
  createEffect(on(ui.currentProject, (p) => handleGetRenderFiles(p)));
  const timer = setInterval(() => handleGetRenderFiles(ui.currentProject()), 1024);
  onCleanup(() => clearInterval(timer));
  const { handleMouseDown } = useDragResize((e) => ui.setRightPanelWidth(window.innerWidth - e.clientX));
  return (
    <div style={{ display: 'flex', flex: 1, 'min-width': 0, height: '100%' }}>
      <Show when={ui.showRenders()}>
        <div style={styles.edgeDrag} onMouseDown={handleMouseDown} />
        <div style={{ flex: 1, 'min-width': 0, display: 'flex', 'flex-direction': 'column' }} data-testid="renders-browser">
          <RendersToolbar />
          <div class="scrollbar" style={{ position: 'relative', flex: 1, display: 'flex', 'flex-wrap': 'wrap', gap: '6px', 'justify-content': 'center', 'align-content': 'flex-start', 'overflow-y': 'auto' }}>
            <For each={renderFiles()}>{(src) => <RenderFileCard src={src} />}</For>
          </div>
        </div>
      </Show>
    </div>
  );
}
