// The sentence a picture pane shows while KIVO takes long over the size of
// the picture put there (see takePictureSize in state/uiState.jsx).
import { Show } from 'solid-js';
import { useUi } from '../state/uiState.jsx';
import { slowPictureText } from '../state/pictureReads.js';

export function SlowPictureNote(props) {
  const ui = useUi();
  const read = () => ui.pictureRead(props.slot);
  return (
    <Show when={read()?.slow}>
      <div
        role="status"
        data-testid={props.testid}
        style={{
          position: 'absolute',
          left: '1em',
          right: '1em',
          bottom: '1em',
          padding: '0.5em 0.8em',
          'border-radius': '0.6em',
          background: 'rgba(12,12,12,0.88)',
          color: 'rgb(255,196,92)',
          'font-weight': 'bold',
          'text-align': 'center',
          'word-break': 'break-word',
        }}
      >
        {slowPictureText(read().path)}
      </div>
    </Show>
  );
}
