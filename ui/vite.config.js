// SPDX-License-Identifier: MIT
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  // The launcher serves the page from its own root, under a private scheme or the dev host.
  base: '/',
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every image stays a file under /assets/ (the logo keeps its name stem with a content hash).
    assetsInlineLimit: 0,
    // The webview supports module preloading itself; the polyfill would only add code.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
    setupFiles: ['tests/setup.js'],
    restoreMocks: true,
  },
});
