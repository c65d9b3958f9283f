// The read-only workbook viewer: reads the page's configuration, then wires
// the socket, the controller and the view together.

import { readViewerConfig } from './viewer-config.js';
import { ViewerController } from './viewer-controller.js';
import { ViewerTransport, viewerSocketUrl } from './viewer-transport.js';
import { ViewerView, renderConfigError } from './viewer-view.js';

const root = document.getElementById('root');
const config = readViewerConfig(document.getElementById('wch-data')?.textContent);
if (!config) {
  renderConfigError(root);
} else {
  const transport = new ViewerTransport(viewerSocketUrl(location.href));
  const controller = new ViewerController(transport, {
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    random: Math.random,
  });
  new ViewerView(root, controller);
  window.addEventListener('pagehide', () => controller.stop());
  controller.start();
}
