// The interface's shared state: current screen, panels, banners, the
// logged-in user, the settings mirror, the form record and the current
// render project, with the operations that change them. `UiProvider` puts
// one state at the root; `useUi` reads it.
import { createContext, createSignal, useContext, batch } from 'solid-js';
import { createStore, reconcile } from 'solid-js/store';
import { localApi, serviceApi, RenderLocation } from '../api/client.js';
import { randomSeed, modelPresets } from './presets.js';
import { formValuesFromLoaded } from './loadedRecord.js';
import { keepExistingFiles, missingFilesText } from './fileSlots.js';
import { SLOW_READ_MS } from './pictureReads.js';

export const WorkPanel = Object.freeze({
  Txt2Img: 0,
  Settings: 1,
  TechLab: 2,
  NetworkRender: 3,
  Admin: 4,
  ModelManager: 5,
  LLM: 7,
});

export const BrowserView = Object.freeze({ Renders: 0, Files: 1 });

export const ERROR_CLEAR_MS = 20000;

// Drawn once per run: every reset of the form gives the same seed.
const defaultSeed = randomSeed();

export function generateDefaults() {
  return {
    status: 'DRAFT',
    created: undefined,
    pos: '',
    neg: '',
    seed: defaultSeed,
    width: 1024,
    height: 1024,
    steps: 9,
    guidance: 5,
    img2img: '',
    img2imgstrength: 0.5,
    img2img_mode: 'Classic',
    eta: 0,
    bitdepth: 16,
    scheduler: 'KIVO_V1',
    pipeline: 'Z-IMAGE',
    reponame: modelPresets({ pipeline: 'Z-IMAGE' })[0].reponame,
    mean: 0,
    stdev: 1,
    step_blend_factor: 0,
    step_blend_count: 0,
    time_shift: 3,
    step_noise: 'Gaussian',
    start_noise: 'Gaussian',
    noise_divergence: 0,
  };
}

export function defaultSettings() {
  return {
    render_location: RenderLocation.Network,
    serve_render_worker: false,
    num_previews: 0,
    status: '',
    serve_nr_comfy: false,
    comfy_url: 'http://127.0.0.1:8188',
    rerorez_settings: { username: '', password: '', api_key: '' },
  };
}

/** ".." goes up one folder but never to an empty text; anything else is taken. */
export function nextProject(current, value) {
  if (value !== '..') return value;
  const cut = current.slice(0, current.lastIndexOf('/'));
  return cut === '' ? current : cut;
}

const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

const setterNames = {
  setPos: 'pos',
  setNeg: 'neg',
  setSeed: 'seed',
  setWidth: 'width',
  setHeight: 'height',
  setSteps: 'steps',
  setGuidance: 'guidance',
  setImg2Img: 'img2img',
  setImg2ImgStrength: 'img2imgstrength',
  setImg2ImgMode: 'img2img_mode',
  setImg2Img2: 'img2img2',
  setImg2Img2Strength: 'img2img2strength',
  setImg2Img2Mode: 'img2img2_mode',
  setFilename: 'filename',
  setReponame: 'reponame',
  setRepofiles: 'repofiles',
  setBitdepth: 'bitdepth',
  setEta: 'eta',
  setPipeline: 'pipeline',
  setMean: 'mean',
  setStdev: 'stdev',
  setStepBlendFactor: 'step_blend_factor',
  setStepBlendCount: 'step_blend_count',
  setTimeShift: 'time_shift',
  setImplicitSteps: 'implicit_steps',
  setScheduler: 'scheduler',
  setStartNoise: 'start_noise',
  setStepNoise: 'step_noise',
  setNoiseDivergence: 'noise_divergence',
  setLoras: 'loras',
  setFrames: 'frames',
};

/** Builds one interface state. `api` replaces the command client in tests. */
export function createUiState(api = { localApi, serviceApi }) {
  const { localApi: local, serviceApi: service } = api;

  const [workPanel, setWorkPanel] = createSignal(WorkPanel.Txt2Img);
  const [fullScreenImage, setFullScreenImage] = createSignal('');
  const [showWelcome, setShowWelcome] = createSignal(true);
  const [error, setErrorText] = createSignal('');
  const [message, setMessage] = createSignal('');
  const [browserView, setBrowserView] = createSignal(BrowserView.Renders);
  const [modelrepo, setModelrepo] = createSignal('');
  const [me, setMe] = createSignal(undefined);
  const [artCloudEnabled, setArtCloudEnabled] = createSignal(false);
  const [effectsSrc, setEffectsSrc] = createSignal('');
  const [leftPanelWidth, setLeftPanelWidth] = createSignal(186);
  const [rightPanelWidth, setRightPanelWidth] = createSignal(232);
  const bottomPanelHeight = () => 32;
  const [generateInterfaceWide, setGenerateInterfaceWide] = createSignal(false);
  const [showRenders, setShowRenders] = createSignal(true);
  const [showQueue, setShowQueue] = createSignal(true);
  const [currentProject, setCurrentProjectValue] = createSignal('/');
  const [projects, setProjects] = createSignal([]);
  const [kivoSettings, setKivoSettings] = createSignal(defaultSettings());
  const [renderLocation, setRenderLocation] = createSignal(RenderLocation.Local);
  const [renderWorker, setRenderWorker] = createSignal(false);
  const [autoDownloadImages, setAutoDownloadImages] = createSignal(true);
  const [currentPlatform, setCurrentPlatform] = createSignal('linux');
  const [generate, setGenerateStore] = createStore(generateDefaults());

  /** Shows the text; 20 s later the banner is emptied, whatever it shows then. */
  function setError(text) {
    setErrorText(text);
    setTimeout(() => setErrorText(''), ERROR_CLEAR_MS);
  }

  // ---- settings: updates one at a time, each a read and a whole write ----
  let settingsQueue = Promise.resolve();
  function updateSettingsField(field, value) {
    const task = settingsQueue.then(async () => {
      const current = await local.Settings.get_kivo_settings();
      await local.Settings.update_kivo_settings({ ...current, [field]: value });
    });
    settingsQueue = task.catch(() => {});
    return task;
  }

  // A settings or user read begun before a log-out was done may still see
  // the account the program drops: its answer is not taken.
  let accountEpoch = 0;
  let loggingOut = false;
  const staleSince = (epoch) => loggingOut || epoch !== accountEpoch;

  async function handleGetKivoSettings() {
    if (currentPlatform() === 'ios') return;
    const epoch = accountEpoch;
    try {
      const s = await local.Settings.get_kivo_settings();
      if (staleSince(epoch)) return;
      batch(() => {
        setKivoSettings(s);
        setRenderLocation(s.render_location);
        setRenderWorker(s.serve_render_worker);
        setAutoDownloadImages(s.auto_download_images === true);
      });
    } catch (e) {
      console.error('get settings:', e);
    }
  }

  async function handleUpdateRenderLocation(location) {
    try {
      await updateSettingsField('render_location', location);
    } catch (e) {
      console.error('update render location:', e);
      setError(String(e));
    }
  }

  async function handleUpdateRenderWorker(value) {
    try {
      await updateSettingsField('serve_render_worker', value);
    } catch (e) {
      console.error('update render worker:', e);
    }
  }

  async function handleUpdateAutoDownloadImages(value) {
    try {
      await updateSettingsField('auto_download_images', value);
    } catch (e) {
      console.error('update auto download:', e);
    }
  }

  // ---- user ----
  // The service is asked about the user only while an account key is
  // stored: logged out, every question would only be refused.
  const signedIn = () => Boolean(kivoSettings()?.rerorez_settings?.api_key);

  async function handleGetMe() {
    if (!signedIn()) {
      // A log-in may have stored the key since the last settings read.
      await handleGetKivoSettings();
      if (!signedIn()) {
        setMe(undefined);
        return;
      }
    }
    const epoch = accountEpoch;
    try {
      const user = await service.User.apiGetMe();
      if (staleSince(epoch)) return;
      batch(() => {
        setMe(user ?? undefined);
        if (user) setArtCloudEnabled(user.art_cloud?.enabled === true);
      });
    } catch (e) {
      console.log('not logged in', e);
    }
  }

  async function handleUpdateMe(artCloud) {
    setArtCloudEnabled(artCloud?.enabled === true);
    try {
      await service.User.apiUpdateMe({ art_cloud: artCloud });
    } catch (e) {
      console.error('update me:', e);
      setError(String(e));
    }
    await handleGetMe();
  }

  async function handleLogout() {
    // The program drops the key whatever the service answers: nothing is
    // asked with the one still held here.
    loggingOut = true;
    batch(() => {
      const s = kivoSettings();
      if (s) setKivoSettings({ ...s, rerorez_settings: { ...s.rerorez_settings, api_key: '' } });
      setMe(undefined);
    });
    try {
      await service.User.apiLogut();
    } catch (e) {
      console.log('not logged in', e);
    } finally {
      loggingOut = false;
      accountEpoch += 1;
    }
    await handleGetMe();
  }

  // ---- projects ----
  const projectOptions = () => ['..', '/', ...projects()];

  function setCurrentProject(value) {
    setCurrentProjectValue(nextProject(currentProject(), value));
  }

  async function getProjects() {
    const project = currentProject();
    if (project === '') return;
    try {
      const answer =
        project === '/' ? await local.Files.listRenderDirectories(true) : await local.Files.listDirectories(project);
      const sorted = [...(answer ?? [])].sort((a, b) => a.localeCompare(b));
      if (!sameList(sorted, projects())) setProjects(sorted);
    } catch (e) {
      console.error('get projects:', e);
    }
  }

  // ---- the form record ----
  function setGenerate(keyOrObject, value) {
    if (typeof keyOrObject === 'string') setGenerateStore(keyOrObject, value);
    else setGenerateStore(keyOrObject);
  }

  const generateSetters = Object.fromEntries(
    Object.entries(setterNames).map(([name, key]) => [name, (value) => setGenerateStore(key, value)]),
  );

  function resetGenerate() {
    const defaults = generateDefaults();
    batch(() => {
      setGenerate(defaults);
      setGenerate({ width: defaults.width, height: defaults.height });
    });
  }

  // ---- the sizes of pictures put into the form's slots ----
  // KIVO may take long over a picture (a planted or damaged file takes its
  // worker's whole bound). Each slot waits on its latest picture only: once
  // another picture is in the slot, or its pane was closed, the earlier
  // answer is dropped, its error too (the user has left that picture). The
  // form's W/H come from the picture asked last.
  const [pictureReads, setPictureReads] = createStore({});
  let lastSizeRead = 0;

  /** The size read under way for the picture in `slot`: {path, slow}, or undefined. */
  function pictureRead(slot) {
    const read = pictureReads[slot];
    return read && generate[slot] === read.path ? read : undefined;
  }
  const readingPictures = () => Object.keys(pictureReads).some((slot) => pictureRead(slot));

  /**
   * Asks the size of `path`, just put into the form's `slot`, and takes it
   * into W/H (unless `setsSize` is false) while it is still the picture
   * asked last; an error is shown while the slot still holds the picture.
   */
  async function takePictureSize(slot, path, { setsSize = true } = {}) {
    const id = ++lastSizeRead;
    setPictureReads(slot, { id, path, slow: false });
    const mine = () => pictureReads[slot]?.id === id;
    const slow = setTimeout(() => mine() && setPictureReads(slot, 'slow', true), SLOW_READ_MS);
    let size;
    let error;
    try {
      size = await local.Image.getImageMetadata(path);
    } catch (e) {
      error = e;
    }
    clearTimeout(slow);
    const left = !mine() || generate[slot] !== path;
    if (mine()) setPictureReads(slot, undefined);
    if (left) {
      console.log('a picture left before its size came:', path, error ?? size);
      return;
    }
    if (error !== undefined) {
      console.error('image size:', error);
      setError(String(error));
    } else if (setsSize && id === lastSizeRead && size?.width && size?.height) {
      setGenerate({ width: size.width, height: size.height });
    }
  }

  const fileExists = (path) => local.Files.fileMetadata(path).then(
    () => true,
    () => false,
  );

  /**
   * Puts render values into the form, except image slots whose file does
   * not exist: those stay empty and the user is told why.
   */
  async function setGenerateWithFiles(values) {
    const { values: kept, missing } = await keepExistingFiles(values, fileExists);
    setGenerate(kept);
    if (missing.length) setError(missingFilesText(missing));
    return kept;
  }

  // A file without a render record keeps the form as the user left it (the
  // prompt above all): only the file and its size are taken.
  async function handleLoadRender(path) {
    setGenerate({ filename: path, img2img: '', img2img2: '', loras: [] });
    let record;
    try {
      record = await local.Files.pngLoadMetadata(path);
    } catch (e) {
      console.log('no render record in', path, e);
    }
    if (record) {
      const { values, missing } = await keepExistingFiles(formValuesFromLoaded(record, path), fileExists);
      batch(() => {
        setWorkPanel(WorkPanel.Txt2Img);
        setGenerate(values);
        setShowWelcome(false);
      });
      if (missing.length) setError(missingFilesText(missing));
    } else {
      setGenerate({ filename: path, img2img: '' });
    }
    await takePictureSize('filename', path);
  }

  // ---- renders sent from this form: the picture appears in the RENDER slot ----
  // Output paths of local renders not finished yet, with whether the queue
  // listed them already (a listing read before the render was stored
  // does not mean it has finished).
  let awaited = [];
  let awaitTimer;
  const AWAIT_POLL_MS = 1000;
  const AWAIT_UNSEEN_POLLS = 60;

  let checking = false;
  async function checkAwaitedRenders() {
    if (checking) return;
    checking = true;
    try {
      await checkAwaitedOnce();
    } finally {
      checking = false;
    }
  }

  async function checkAwaitedOnce() {
    let queue;
    try {
      queue = await local.Queue.getQueue();
    } catch (e) {
      console.error('queue:', e);
      return;
    }
    for (const entry of [...awaited]) {
      const stored = (queue ?? []).find((r) => r.filename === entry.path);
      if (stored && stored.status !== 'FINISHED') {
        entry.seen = true;
        // ERROR and CANCELED stay listed: no picture will come.
        if (stored.status === 'ERROR' || stored.status === 'CANCELED') awaited = awaited.filter((e) => e !== entry);
        continue;
      }
      // Finished (FINISHED leaves the listing), or deleted.
      entry.unseen = (entry.unseen ?? 0) + 1;
      const there = await fileExists(entry.path);
      if (!there && !entry.seen && entry.unseen < AWAIT_UNSEEN_POLLS) continue;
      awaited = awaited.filter((e) => e !== entry);
      if (there) setGenerate({ filename: entry.path });
    }
    if (awaited.length === 0) {
      clearInterval(awaitTimer);
      awaitTimer = undefined;
    }
  }

  /** A local render was queued with this output path. */
  function awaitRender(path) {
    if (typeof path !== 'string' || path === '') return;
    awaited.push({ path, seen: false });
    awaitTimer ??= setInterval(checkAwaitedRenders, AWAIT_POLL_MS);
  }

  return {
    workPanel,
    setWorkPanel,
    fullScreenImage,
    setFullScreenImage,
    showWelcome,
    setShowWelcome,
    error,
    setError,
    message,
    setMessage,
    browserView,
    setBrowserView,
    modelrepo,
    setModelrepo,
    me,
    artCloudEnabled,
    effectsSrc,
    setEffectsSrc,
    leftPanelWidth,
    setLeftPanelWidth,
    rightPanelWidth,
    setRightPanelWidth,
    bottomPanelHeight,
    generateInterfaceWide,
    setGenerateInterfaceWide,
    showRenders,
    setShowRenders,
    showQueue,
    setShowQueue,
    currentProject,
    setCurrentProject,
    projects,
    projectOptions,
    getProjects,
    kivoSettings,
    renderLocation,
    renderWorker,
    autoDownloadImages,
    handleGetKivoSettings,
    handleUpdateRenderLocation,
    handleUpdateRenderWorker,
    handleUpdateAutoDownloadImages,
    signedIn,
    handleGetMe,
    handleUpdateMe,
    handleLogout,
    currentPlatform,
    setCurrentPlatform,
    generate,
    setGenerate,
    generateSetters,
    resetGenerate,
    pictureRead,
    readingPictures,
    takePictureSize,
    handleLoadRender,
    setGenerateWithFiles,
    fileExists,
    awaitRender,
  };
}

const UiContext = createContext();

export function UiProvider(props) {
  const state = createUiState();
  return <UiContext.Provider value={state}>{props.children}</UiContext.Provider>;
}

export function useUi() {
  const state = useContext(UiContext);
  if (!state) throw new Error('useUi must be used within a UiProvider');
  return state;
}

// ---- shared pieces that live for the whole run ----

export function useSystemInfo() {
  const [systemInfo, setSystemInfo] = createSignal(undefined);
  async function getSystemInfo() {
    try {
      setSystemInfo(await localApi.System.systemInfo());
    } catch (e) {
      console.error('system info:', e);
    }
  }
  getSystemInfo();
  return { systemInfo, getSystemInfo };
}

function createRenderFilesStore(api = localApi) {
  const [renderFiles, setRenderFiles] = createSignal([]);
  async function handleGetRenderFiles(path) {
    if (!path) return;
    try {
      const answer = path === '/' ? await api.Files.listRenderDir() : await api.Files.listDir(path);
      if (!sameList(answer ?? [], renderFiles())) setRenderFiles(answer ?? []);
    } catch {
      // the next poll tries again
    }
  }
  return { renderFiles, handleGetRenderFiles };
}

function createWorkersStore(api = serviceApi) {
  const [workers, setWorkers] = createStore([]);
  async function getWorkers() {
    try {
      const answer = await api.Worker.myWorkers();
      setWorkers(reconcile(answer ?? [], { key: 'id' }));
    } catch (e) {
      console.error('get workers:', e);
    }
  }
  return { workers, getWorkers };
}

export { createRenderFilesStore, createWorkersStore };
export const renderFilesStore = createRenderFilesStore();
export const workersStore = createWorkersStore();
