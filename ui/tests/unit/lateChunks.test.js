// The build's check that the page is one bundle: only the code
// highlighter's grammars may load after the page started.
import { describe, it, expect } from 'vitest';
import { lateChunks } from '../../tools/lateChunks.mjs';

describe('chunks the page loads after it started', () => {
  const chunk = (fileName, facadeModuleId, more = {}) => ({ type: 'chunk', fileName, facadeModuleId, isEntry: false, isDynamicEntry: true, ...more });
  it.each([
    ['the entry', chunk('assets/index.js', '/ui/index.html', { isEntry: true, isDynamicEntry: false }), false],
    ['a grammar (CommonJS path)', chunk('assets/rust.js', '/ui/node_modules/highlight.js/lib/languages/rust.js'), false],
    ['a grammar (ES path)', chunk('assets/go.js', '/ui/node_modules/highlight.js/es/languages/go.js'), false],
    ['a shared chunk of the entry', chunk('assets/shared.js', null, { isDynamicEntry: false, moduleIds: ['/ui/src/x.js'] }), false],
    ['the sanitiser loaded lazily', chunk('assets/purify.es.js', '/ui/node_modules/dompurify/dist/purify.es.mjs'), true],
    ['a screen loaded lazily', chunk('assets/Chat.js', '/ui/src/chat/ChatScreen.jsx'), true],
    ['a module named like a grammar elsewhere', chunk('assets/fake.js', '/ui/src/highlight.js/lib/languages/x.js'), true],
    ['a style sheet', { type: 'asset', fileName: 'assets/index.css' }, false],
  ])('%s', (_what, entry, flagged) => {
    expect(lateChunks({ [entry.fileName]: entry }).map((c) => c.file)).toEqual(flagged ? [entry.fileName] : []);
  });
});
