// Chat answers as HTML: GitHub-flavoured Markdown with line breaks kept,
// fenced code highlighted when its language is known (each language's
// grammar loaded on first use), anything else escaped. `sanitize` makes the
// result safe to place in the page.
import { Marked } from 'marked';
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

/** Markdown to (unsanitised) HTML, once the fences' languages are loaded. */
export async function markdownToHtml(text) {
  const words = new Set();
  marked.walkTokens(marked.lexer(text), (token) => {
    if (token.type === 'code') {
      const name = languageFor(token.lang);
      if (name) words.add(name);
    }
  });
  await Promise.all([...words].map((n) => loadLanguage(n).catch(() => {})));
  return marked.parse(text, { async: false });
}

let purifier;
/**
 * Removes everything active from chat HTML: scripts, styles, frames, event
 * attributes; links keep only http, https and mailto addresses and open
 * outside the page without a referrer.
 */
export async function sanitize(html) {
  if (!purifier) {
    const DOMPurify = (await import('dompurify')).default;
    purifier = DOMPurify(window);
    purifier.addHook('afterSanitizeAttributes', (node) => {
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
  return purifier.sanitize(html, {
    FORBID_TAGS: ['script', 'style', 'iframe', 'frame', 'object', 'embed', 'form', 'link', 'meta', 'base'],
    FORBID_ATTR: ['style'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    ADD_ATTR: ['target'],
  });
}
