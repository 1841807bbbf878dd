// What qrx serve adds to the viewer page (web/index.html, web/viewer.js): the regions of interest
// drawn as outlines that can be toggled, a side panel with the slide's label and facts (from the
// page's slide block and /slides/NAME/properties.json), and a link that restores the current
// view (position and zoom in the address's #x=..&y=..&z=.., in full-resolution pixels and image
// pixels per screen pixel). Every piece is skipped when what it needs is absent.
(function () {
  'use strict';

  const root = document.documentElement;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function slideBlock() {
    try {
      return JSON.parse(document.getElementById('qrx-slide').textContent || '{}');
    } catch (error) {
      return {};
    }
  }

  // ---- the view in the address ----

  function readView() {
    const params = new URLSearchParams(window.location.hash.slice(1));
    const view = { x: Number(params.get('x')), y: Number(params.get('y')), z: Number(params.get('z')) };
    return params.has('x') && Number.isFinite(view.x) && Number.isFinite(view.y) && view.z > 0 ? view : null;
  }

  // Image coordinates through the first image: every focal plane of a z-stack is an image of the
  // same size at the same place.
  function image(viewer) {
    return viewer.world.getItemAt(0);
  }

  function currentView(viewer) {
    if (!image(viewer)) return '';
    const centre = image(viewer).viewportToImageCoordinates(viewer.viewport.getCenter(true));
    const zoom = image(viewer).viewportToImageZoom(viewer.viewport.getZoom(true));
    return '#x=' + Math.round(centre.x) + '&y=' + Math.round(centre.y) + '&z=' + Number(zoom.toPrecision(4));
  }

  function restoreView(viewer) {
    const view = readView();
    if (!view) return;
    viewer.viewport.zoomTo(image(viewer).imageToViewportZoom(view.z), null, true);
    viewer.viewport.panTo(image(viewer).imageToViewportCoordinates(view.x, view.y), true);
  }

  // ---- region outlines ----

  function addRegions(viewer, regions, toolbar) {
    if (!Array.isArray(regions) || regions.length === 0) return;
    const outlines = regions.map((r, i) => {
      const outline = element('div', 'qrx-region');
      outline.title = 'region ' + (i + 1);
      viewer.addOverlay({ element: outline, location: image(viewer).imageToViewportRectangle(r[0], r[1], r[2], r[3]) });
      return outline;
    });
    const toggle = element('button', 'qrx-toggle', 'Regions');
    toggle.id = 'regions-toggle';
    toggle.type = 'button';
    toggle.setAttribute('aria-pressed', 'true');
    toggle.title = 'Show or hide the outlines of the scanned regions';
    toggle.addEventListener('click', () => {
      const shown = toggle.getAttribute('aria-pressed') !== 'true';
      toggle.setAttribute('aria-pressed', String(shown));
      for (const outline of outlines) outline.classList.toggle('qrx-hidden', !shown);
      root.dataset.qrxRegions = shown ? 'shown' : 'hidden';
    });
    root.dataset.qrxRegions = 'shown';
    toolbar.append(toggle);
  }

  // ---- side panel ----

  function fact(list, name, value) {
    if (value === undefined || value === null || value === '') return;
    list.append(element('dt', '', name), element('dd', '', String(value)));
  }

  // What the slide keeps of the file it was made from (qrx info's "source_properties"), under
  // their original names, folded away below the facts. A long value (an OME-XML description)
  // shows its beginning; the whole of it is the row's tooltip.
  const kShownValue = 240;

  function addSourceProperties(panel, properties) {
    const names = properties && typeof properties === 'object' ? Object.keys(properties) : [];
    if (names.length === 0) return;
    const details = element('details', 'qrx-source');
    details.id = 'source-properties';
    details.append(element('summary', '', 'Source properties (' + names.length + ')'));
    const list = element('dl', 'qrx-facts');
    for (const name of names) {
      const value = String(properties[name]);
      const shown = value.length > kShownValue ? value.slice(0, kShownValue) + '…' : value;
      const term = element('dt', '', name);
      const text = element('dd', '', shown);
      if (shown !== value) text.title = value;
      list.append(term, text);
    }
    details.append(list);
    panel.append(details);
  }

  async function fillPanel(panel, slide) {
    const list = element('dl', 'qrx-facts');
    panel.append(list);
    if (!slide.properties) return;
    try {
      const response = await fetch(slide.properties);
      if (!response.ok) return;
      const doc = await response.json();
      const attached = doc.attached || {};
      if (slide.label && attached.label && attached.label.present) {
        const label = element('img', 'qrx-label');
        label.alt = 'slide label';
        label.src = slide.label;
        list.before(label);
      }
      const c = doc.config || {};
      const s = doc.scanner || {};
      fact(list, 'File', doc.file && doc.file.path);
      fact(list, 'Size', c.image_width && (c.image_width.toLocaleString('en') + ' × ' +
                                           c.image_height.toLocaleString('en') + ' px'));
      fact(list, 'Magnification', c.magnification && c.magnification + '×');
      fact(list, 'Resolution', c.mpp && c.mpp + ' µm/px');
      fact(list, 'Tiles', c.tile_width && c.tile_width + ' × ' + c.tile_height + ' px');
      fact(list, 'Levels', doc.level_count && doc.level_count + ' (ratio ' + c.downsampling_ratio + ')');
      fact(list, 'Regions', Array.isArray(doc.regions) ? doc.regions.length : undefined);
      fact(list, 'Scanner', [s.manufacturer, s.model].filter(Boolean).join(' '));
      fact(list, 'Serial', s.serial);
      fact(list, 'Software', s.software);
      fact(list, 'Fingerprint', doc['quickhash-1'] && doc['quickhash-1'].slice(0, 16) + '…');
      addSourceProperties(panel, doc.source_properties);
      root.dataset.qrxFacts = 'loaded';
    } catch (error) {
      // The panel stays with what it has; the viewer does not depend on it.
    }
  }

  function start(viewer) {
    const slide = slideBlock();
    const toolbar = element('div', 'qrx-toolbar');
    const link = element('a', 'qrx-toggle', 'Link');
    link.id = 'view-link';
    link.title = 'A link to this view (position and zoom): copied on click';
    link.addEventListener('click', (event) => {
      if (!navigator.clipboard || !window.isSecureContext) return;  // the link itself still works
      event.preventDefault();
      navigator.clipboard.writeText(new URL(link.href, window.location.href).href).then(() => {
        link.textContent = 'Copied';
        window.setTimeout(() => { link.textContent = 'Link'; }, 1500);
      }, () => { window.location.href = link.href; });
    });
    const infoButton = element('button', 'qrx-toggle', 'Info');
    infoButton.type = 'button';
    infoButton.id = 'panel-toggle';
    const panel = element('aside', 'qrx-panel');
    panel.id = 'side-panel';
    panel.hidden = true;
    infoButton.addEventListener('click', () => {
      panel.hidden = !panel.hidden;
      infoButton.setAttribute('aria-pressed', String(!panel.hidden));
    });
    addRegions(viewer, slide.regions, toolbar);
    toolbar.append(infoButton, link);
    const readout = document.querySelector('.readout');
    if (readout) readout.before(toolbar); else document.body.append(toolbar);
    document.body.append(panel);
    fillPanel(panel, slide);
    restoreView(viewer);
    const update = () => {
      link.href = window.location.pathname + window.location.search + currentView(viewer);
    };
    viewer.addHandler('animation-finish', () => {
      update();
      if (window.history.replaceState) window.history.replaceState(null, '', link.href);
    });
    document.addEventListener('qrx-plane', update);  // the plane is kept in the address's query
    update();
  }

  // viewer.js makes the viewer (window.qrxViewer) once the slide's description has loaded.
  function whenOpen() {
    const viewer = window.qrxViewer;
    if (!viewer) {
      if (root.dataset.qrxState !== 'error') window.setTimeout(whenOpen, 50);
      return;
    }
    if (viewer.world.getItemCount() > 0) start(viewer); else viewer.addHandler('open', () => start(viewer));
  }
  whenOpen();
})();
