// The network render ids of the last poll, shared by the queue panel and its
// cards for the whole run.
import { createSignal } from 'solid-js';
import { serviceApi } from '../api/client.js';
import { reconciledList } from './queueRules.js';

function createNetworkRendersStore(api = serviceApi) {
  const [ids, setIds] = createSignal([]);
  let last = { searches: [], searchFields: [] };
  async function getNetworkRenders(searches, searchFields) {
    last = { searches, searchFields };
    try {
      const answer = await api.NetworkRender.get_all_ids(100, undefined, 'created_at', 'ASC', searches, searchFields);
      setIds(reconciledList(ids(), answer ?? []));
    } catch (e) {
      console.error('network renders:', e);
    }
  }
  async function handleDeleteRender(id) {
    setIds(ids().filter((x) => x !== id));
    try {
      await api.NetworkRender.delete_by_id(id);
      await getNetworkRenders(last.searches, last.searchFields);
    } catch (e) {
      console.error('delete network render:', e);
    }
  }
  /** Logged out: nothing of the account's stays listed. */
  function forget() {
    if (ids().length) setIds([]);
  }
  return { ids, getNetworkRenders, handleDeleteRender, forget };
}

export const networkRendersStore = createNetworkRendersStore();
