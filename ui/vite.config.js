import { defineConfig } from 'vite';
import solid from 'vite-plugin-solid';
import { fileURLToPath } from 'node:url';
import { dirname } from 'node:path';
import { hljsLanguages } from './tools/hljsLanguages.mjs';
import { onlyGrammarsLoadLate } from './tools/lateChunks.mjs';

const uiDir = dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  plugins: [solid(), hljsLanguages(uiDir), onlyGrammarsLoadLate()],
  build: {
    target: 'es2022',
    // The page's policy allows only scripts served by the program: no
    // inline module preload helper, no data: URLs for small files.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 600,
  },
  server: { host: '127.0.0.1', port: 8514, strictPort: true },
  preview: { host: '127.0.0.1' },
  resolve: process.env.VITEST ? { conditions: ['browser', 'development'] } : undefined,
  test: {
    environment: 'node',
    include: ['tests/unit/**/*.test.{js,jsx}'],
  },
});
