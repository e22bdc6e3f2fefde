// The hub screens' shared state for the whole run: the open repository, its
// model record and detected pipeline, the chosen model file, the search text
// and the last search result or why the search failed.
import { createSignal } from 'solid-js';
import { localApi } from '../api/client.js';
import { detectPipeline as pipelineOf, hubFailureText } from './hubRules.js';

function createHubStore(api = localApi) {
  const [repo, setRepo] = createSignal();
  const [model, setModel] = createSignal();
  const [pipeline, setPipeline] = createSignal('');
  const [modelfiles, setModelfiles] = createSignal('');
  const [search, setSearch] = createSignal('');
  const [hfReposList, setHfReposList] = createSignal([]);
  const [searchError, setSearchError] = createSignal();

  async function handleGetRepoInfo(id) {
    setRepo(undefined);
    if (!id) return;
    try {
      const answer = await api.HuggingFace.getRepoInfo(id);
      if (answer) setRepo(answer);
    } catch {
      // the size line stays away
    }
  }
  async function handleGetModelInfo(id) {
    setModel(undefined);
    setPipeline('');
    if (!id) return;
    try {
      const answer = await api.HuggingFace.getModelInfo(id);
      if (answer) setModel(answer);
    } catch {
      // the information block stays away
    }
  }
  async function handleGetHfModelList(params) {
    try {
      const answer = await api.HuggingFace.listModels(params);
      setSearchError(undefined);
      if (answer) setHfReposList(answer);
    } catch (e) {
      console.error('hub search:', e);
      setHfReposList([]);
      setSearchError(hubFailureText(e));
      throw e;
    }
  }
  function detectPipeline() {
    if (!model()) return;
    setPipeline('');
    setPipeline(pipelineOf(model()));
  }
  return {
    repo, setRepo, model, setModel, pipeline, setPipeline, modelfiles, setModelfiles, search, setSearch,
    hfReposList, setHfReposList, searchError, handleGetRepoInfo, handleGetModelInfo, handleGetHfModelList, detectPipeline,
  };
}

export const hubStore = createHubStore();
