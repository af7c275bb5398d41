// SPDX-License-Identifier: MIT
import { hasDoor } from './bridge.js';
import { Brand } from './components/Brand.jsx';
import { LauncherPage } from './LauncherPage.jsx';

// The page's root: the launcher page where the launcher's door is there, and otherwise (the built page opened in
// an ordinary browser) a line saying where the page belongs instead of an empty window.
export function PageRoot() {
  if (hasDoor()) return <LauncherPage />;
  return (
    <main className="screen center">
      <Brand />
      <p className="outside">This page runs inside the Brisvane launcher. Open the launcher to play.</p>
    </main>
  );
}
