// The model manager: local cache, curated and searched hub repositories, the
// hub token, and the open repository with its draft render box.
import { createEffect, createSignal, For, on, Show, onCleanup, onMount } from 'solid-js';
import Trash2 from 'lucide-solid/icons/trash-2';
import CircleX from 'lucide-solid/icons/circle-x';
import Search from 'lucide-solid/icons/search';
import Settings from 'lucide-solid/icons/settings';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import { localApi, fuzzyIncludes, repoIdFromCacheFolder } from '../api/client.js';
import { useUi } from '../state/uiState.jsx';
import { curatedModels } from '../state/presets.js';
import { Button } from '../layout/Button.jsx';
import { hubStore } from './hubStore.js';
import { RepoView } from './RepoView.jsx';
import { ModelRenderPreview } from './DraftRenderBox.jsx';
import { BreakableName } from '../layout/BreakableName.jsx';
import { distinctCheckpoints } from './hubRules.js';

function RepoCard(props) {
  const ui = useUi();
  const [busy, setBusy] = createSignal(false);
  const id = () => props.reponame ?? repoIdFromCacheFolder(props.foldername) ?? '';
  const name = () => id().split('/').slice(1).join('/');
  const org = () => id().split('/')[0];
  const file = () => props.checkpoint?.modelfiles?.[0] ?? '';
  // A curated card stands for one file of its repository.
  const open = () => id() === ui.modelrepo() && (!props.checkpoint || hubStore.modelfiles() === file());
  async function remove(e) {
    e.stopPropagation();
    setBusy(true);
    try {
      await localApi.Files.deleteDirectory(props.foldername);
    } catch (err) {
      console.error('error delete', err);
    } finally {
      setBusy(false);
    }
  }
  return (
    <div
      class="fileitem"
      data-testid="repo-card"
      data-repo={id()}
      style={{ cursor: 'pointer', padding: '0.4em 0.6em', 'border-radius': '0.4em', background: open() ? 'rgba(255,255,255,0.06)' : 'transparent', position: 'relative' }}
      onClick={() => {
        hubStore.setPipeline('');
        ui.setModelrepo(id());
        if (props.checkpoint) hubStore.setModelfiles(props.checkpoint.modelfiles?.[0] ?? '');
      }}
    >
      <h5 style={{ margin: 0 }}>{name()}</h5>
      <h6 style={{ margin: 0 }}>{org()}</h6>
      <div style={{ 'font-size': '0.7em' }} data-testid="repo-card-line">
        <BreakableName text={props.checkpoint && file() ? file() : id()} />
      </div>
      {/* The size belongs to the open repository only. */}
      <Show when={open() && hubStore.repo()}>
        <div style={{ 'font-size': '0.7em' }} data-testid="repo-size">
          Repository Size {Math.round((hubStore.repo()?.size ?? 0) / 1e6)} MB
        </div>
      </Show>
      <Show when={props.foldername}>
        <div style={{ position: 'absolute', right: '0.2em', top: '0.2em' }}>
          <Button minimal title="Delete from cache" testid="repo-delete" onClick={remove}>
            {busy() ? <LoaderCircle class="spin" size="1em" /> : <Trash2 size="1em" />}
          </Button>
        </div>
      </Show>
    </div>
  );
}

function HubSettings(props) {
  const [editing, setEditing] = createSignal(false);
  const [typed, setTyped] = createSignal('');
  async function save() {
    try {
      await localApi.HuggingFace.setHuggingfaceToken(typed());
      console.log('submit hf token');
      setTyped('');
      await props.refresh();
      setEditing(false);
      props.close();
    } catch (e) {
      console.error('error no token', e);
    }
  }
  return (
    <div data-testid="hf-settings" style={{ background: 'rgba(70,70,70,0.3)', padding: '0.6em', 'border-radius': '0.4em', 'font-size': '0.85em' }}>
      <div>
        Your Token: <span data-testid="hf-token-state">{props.tokenState ?? ''}</span>
      </div>
      <Show
        when={editing()}
        fallback={
          <Button testid="hf-token-edit" onClick={() => setEditing(true)}>
            Update your HF Token
          </Button>
        }
      >
        <input type="password" data-testid="hf-token-input" ref={(el) => queueMicrotask(() => el.focus())} onChange={(e) => setTyped(e.currentTarget.value)} />
        <Button testid="hf-token-save" onClick={save}>
          Save
        </Button>
      </Show>
      <p>
        You need a HF Token to get some Model and Finetunes from the HF HUB.{' '}
        <a href="https://huggingface.co/docs/hub/en/security-tokens" target="_blank" rel="noopener noreferrer">
          Documentation on HF Tokens
        </a>
      </p>
      <p>
        After you create an account on Hugging Face you need to accept the License Agreement for each model. Like{' '}
        <a href="https://huggingface.co/stabilityai/stable-diffusion-3.5-large" target="_blank" rel="noopener noreferrer">
          Stable Diffusion 3.5 Large
        </a>
      </p>
    </div>
  );
}

export default function ModelManager() {
  const ui = useUi();
  const [tab, setTab] = createSignal('LOCAL');
  const [local, setLocal] = createSignal([]);
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  const [tokenState, setTokenState] = createSignal();
  let searchField;
  let repoField;

  async function refreshLocal() {
    try {
      const answer = await localApi.HuggingFace.listHuggingfaceCache();
      const s = hubStore.search();
      setLocal((answer ?? []).filter((p) => !s || fuzzyIncludes(s, p)));
    } catch {
      // the next refresh tries again
    }
  }
  async function readToken() {
    try {
      const answer = await localApi.HuggingFace.getHuggingfaceToken();
      if (answer) setTokenState(answer);
    } catch (e) {
      console.error('error no token', e);
      ui.setError(String(e));
    }
  }
  onMount(() => {
    readToken();
    refreshLocal();
    repoField?.focus();
  });
  const timer = setInterval(refreshLocal, 5000);
  onCleanup(() => clearInterval(timer));
  createEffect(
    on(hubStore.search, (search) => {
      hubStore
        .handleGetHfModelList({ search, author: null, filter: null, sort: 'downloads', direction: '-1', limit: null, full: null, config: null })
        .catch(() => {});
      refreshLocal();
    }),
  );

  const curated = () => distinctCheckpoints(curatedModels).filter((m) => !hubStore.search() || fuzzyIncludes(hubStore.search(), m.reponame));
  const commitSearch = () => hubStore.setSearch(searchField.value);
  const commitRepo = () => ui.setModelrepo(repoField.value);

  return (
    <div data-testid="model-manager" style={{ display: 'flex', width: '100%', height: '100%', gap: '0.6em', padding: '0.6em' }}>
      <div style={{ width: '22em', display: 'flex', 'flex-direction': 'column', 'min-height': 0 }}>
        <h3>Model &amp; Finetune Manager</h3>
        <Button testid="hf-settings-toggle" onClick={() => setSettingsOpen(!settingsOpen())}>
          Hugging Face Settings <Settings size="0.9em" />
        </Button>
        <Show when={settingsOpen()}>
          <HubSettings tokenState={tokenState()} refresh={readToken} close={() => setSettingsOpen(false)} />
        </Show>
        <div class="form-row">
          <input
            ref={searchField}
            data-testid="model-search"
            placeholder="search"
            autocorrect="off"
            autocomplete="off"
            value={hubStore.search()}
            onChange={commitSearch}
          />
          <Show when={hubStore.search()}>
            <Button minimal title="Clear search" onClick={() => hubStore.setSearch('')}>
              <CircleX size="1em" />
            </Button>
          </Show>
          <Button minimal title="Search" testid="model-search-go" onClick={commitSearch}>
            <Search size="1em" />
          </Button>
        </div>
        <div class="form-row">
          <For each={['LOCAL', 'CURATED', 'SEARCH']}>
            {(name) => (
              <Button active={tab() === name} testid={`tab-${name}`} onClick={() => setTab(name)}>
                {name}
              </Button>
            )}
          </For>
        </div>
        <div class="scrollbar" data-testid="repo-list" style={{ flex: 1, 'overflow-y': 'auto' }}>
          <Show when={tab() === 'LOCAL'}>
            <For each={local()}>{(folder) => <RepoCard foldername={folder} />}</For>
          </Show>
          <Show when={tab() === 'CURATED'}>
            <For each={curated()}>{(m) => <RepoCard reponame={m.reponame} checkpoint={m} />}</For>
          </Show>
          <Show when={tab() === 'SEARCH'}>
            <Show when={hubStore.searchError()}>
              <div data-testid="search-error" style={{ 'font-size': '0.8em', padding: '0.4em 0.6em' }}>
                {hubStore.searchError()}
              </div>
            </Show>
            <For each={hubStore.hfReposList()}>{(m) => <RepoCard reponame={m.id} />}</For>
          </Show>
        </div>
      </div>
      <div style={{ flex: 1, 'min-width': 0, display: 'flex', 'flex-direction': 'column', 'min-height': 0 }}>
        <div class="form-row">
          <input ref={repoField} data-testid="repo-field" placeholder="repo url" minlength={20} style={{ flex: 1 }} value={ui.modelrepo()} onChange={commitRepo} />
          <Show when={ui.modelrepo()}>
            <Button minimal title="Clear" onClick={() => ui.setModelrepo('')}>
              <CircleX size="1em" />
            </Button>
          </Show>
          <Button testid="repo-get" onClick={commitRepo}>
            Get Model Repo
          </Button>
        </div>
        <Show when={ui.modelrepo()}>
          <div style={{ display: 'flex', flex: 1, 'min-height': 0, gap: '0.6em' }}>
            <div class="scrollbar" style={{ flex: 1, 'min-width': 0, 'overflow-y': 'auto' }}>
              <RepoView reponame={ui.modelrepo()} />
            </div>
            <div style={{ flex: 1, 'min-width': 0, display: 'flex', 'flex-direction': 'column' }}>
              <ModelRenderPreview />
            </div>
          </div>
        </Show>
      </div>
    </div>
  );
}
