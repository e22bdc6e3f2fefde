// Chat answers as HTML: GitHub-flavoured Markdown with line breaks kept,
// fenced code highlighted when its language is known (each language's
// grammar loaded on first use), anything else escaped. `sanitize` makes the
// result safe to place in the page. Everything but the grammars is part of
// the page's bundle: a message never waits on a file KIVO may not serve.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/core';
import { aliases, loaders } from 'virtual:hljs-languages';

const loaded = new Map(); // name -> Promise

/** The highlighter's language for a fence's word, or undefined. */
export function languageFor(word) {
  const key = String(word ?? '').trim().split(/\s+/)[0].toLowerCase();
  return key ? aliases[key] : undefined;
}

function loadLanguage(name) {
  if (!loaded.has(name)) {
    loaded.set(
      name,
      loaders[name]().then(
        (m) => hljs.registerLanguage(name, m.default),
        (e) => {
          // Not loaded (KIVO did not answer): the next answer asks again.
          loaded.delete(name);
          throw e;
        },
      ),
    );
  }
  return loaded.get(name);
}

const escapeHtml = (text) =>
  text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code({ text, lang }) {
      const name = languageFor(lang);
      if (name && hljs.getLanguage(name)) {
        const html = hljs.highlight(text, { language: name, ignoreIllegals: true }).value;
        return `<pre><code class="hljs language-${name}">${html}</code></pre>\n`;
      }
      return `<pre><code class="hljs">${escapeHtml(text)}</code></pre>\n`;
    },
  },
});

// Loads the grammars of the fences' known languages; false when one could
// not be loaded (that fence is shown as plain text until a later try).
async function loadFenceLanguages(text) {
  const words = new Set();
  marked.walkTokens(marked.lexer(text), (token) => {
    if (token.type === 'code') {
      const name = languageFor(token.lang);
      if (name) words.add(name);
    }
  });
  const results = await Promise.allSettled([...words].map(loadLanguage));
  return results.every((r) => r.status === 'fulfilled');
}

/** Markdown to (unsanitised) HTML, once the fences' languages are loaded. */
export async function markdownToHtml(text) {
  await loadFenceLanguages(text);
  return marked.parse(text, { async: false });
}

/**
 * A chat entry as safe HTML; `complete` is false when a fence's grammar
 * could not be loaded, so the entry is worth rendering again later.
 */
export async function chatHtml(text) {
  const complete = await loadFenceLanguages(text);
  return { html: sanitize(marked.parse(text, { async: false })), complete };
}

let purifier;
/**
 * Removes everything active from chat HTML: scripts, styles, frames, event
 * attributes; links keep only http, https and mailto addresses and open
 * outside the page without a referrer.
 */
export function sanitize(html) {
  if (!purifier) {
    purifier = DOMPurify(globalThis.window);
    purifier.addHook?.('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        const href = node.getAttribute('href') ?? '';
        if (!/^(https?:|mailto:)/i.test(href)) node.removeAttribute('href');
        else {
          node.setAttribute('target', '_blank');
          node.setAttribute('rel', 'noopener noreferrer');
        }
      }
    });
  }
  // Without a DOM to check it with, the HTML is only shown as text.
  if (!purifier.isSupported) return escapeHtml(html);
  return purifier.sanitize(html, {
    FORBID_TAGS: ['script', 'style', 'iframe', 'frame', 'object', 'embed', 'form', 'link', 'meta', 'base'],
    FORBID_ATTR: ['style'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    ADD_ATTR: ['target'],
  });
}
