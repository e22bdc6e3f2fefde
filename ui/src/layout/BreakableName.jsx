// A model or file name that may wrap: at its separators ("/", "-", "_",
// "."), never inside a word unless one word alone is wider than its box.
import { For } from 'solid-js';

export function nameParts(text) {
  return String(text ?? '').split(/(?<=[/_.-])/);
}

export function BreakableName(props) {
  return (
    <span style={{ 'overflow-wrap': 'anywhere' }}>
      <For each={nameParts(props.text)}>
        {(part) => (
          <>
            {part}
            <wbr />
          </>
        )}
      </For>
    </span>
  );
}
