// The slide viewer over OpenSeadragon, for a folder written by `qrx export --format dzi` and for
// `qrx serve`. The slide comes from the address (?dzi=URL of a .dzi, optional &info=URL of a JSON
// document with name, magnification and mpp, optional &name=) or, without one, from the page's
// own slide block. A slide block listing several focal planes (qrx serve) gets a plane selector:
// a slider, and the keys [ or Page Up (previous plane) and ] or Page Down (next plane), the
// plane kept in the address as ?plane=POSITION; one listing regions of interest gets them as its
// home view. A classic script, not a module, so that the exported page also works when
// opened straight from the disk (browsers refuse modules from file: addresses). Everything is
// loaded from beside this script: the page works with no network.
(function () {
  'use strict';

  const scriptUrl = new URL(document.currentScript.src, window.location.href);
  const root = document.documentElement;

  function element(id) {
    return document.getElementById(id);
  }

  function showMessage(text, isError) {
    const box = element('message');
    box.textContent = text;
    box.classList.toggle('error', Boolean(isError));
    box.hidden = false;
  }

  // A URL given in the address, resolved against the page; only the page's own origin is
  // followed, so a link cannot make the viewer fetch from elsewhere.
  function localUrl(text) {
    const url = new URL(text, window.location.href);
    if (url.origin !== window.location.origin || url.protocol !== window.location.protocol) {
      throw new Error('only addresses on this server are opened: ' + text);
    }
    return url;
  }

  // The number fields of a slide document: ours ({magnification, mpp}) or qrx info's ({config}).
  function slideFacts(doc) {
    const config = doc && typeof doc.config === 'object' ? doc.config : {};
    const pick = (key) => {
      const value = Number(doc && doc[key] !== undefined ? doc[key] : config[key]);
      return Number.isFinite(value) && value > 0 ? value : null;
    };
    return { magnification: pick('magnification'), mpp: pick('mpp') };
  }

  async function loadSlide() {
    const params = new URLSearchParams(window.location.search);
    const dzi = params.get('dzi');
    if (!dzi) {
      const slide = JSON.parse(element('qrx-slide').textContent || '{}');
      if (!slide.tileSource) throw new Error('no slide: open this page with ?dzi=NAME.dzi');
      return Object.assign(slide, slideFacts(slide));
    }
    const url = localUrl(dzi);
    const base = decodeURIComponent(url.pathname.split('/').pop() || 'slide');
    const slide = { name: params.get('name') || base.replace(/\.dzi$/i, ''), tileSource: url.href };
    const info = params.get('info');
    if (info) {
      const response = await fetch(localUrl(info));
      if (!response.ok) throw new Error('slide facts ' + info + ': HTTP ' + response.status);
      const doc = await response.json();
      Object.assign(slide, slideFacts(doc));
      if (typeof doc.name === 'string' && !params.get('name')) slide.name = doc.name;
    }
    return slide;
  }

  function formatMicrometres(um) {
    if (um >= 1000) return (um / 1000) + ' mm';
    if (um >= 1) return um + ' µm';
    return (um * 1000) + ' nm';
  }

  // The longest 1, 2 or 5 times a power of ten that fits in `maxUm`.
  function niceLength(maxUm) {
    const power = Math.pow(10, Math.floor(Math.log10(maxUm)));
    for (const step of [5, 2, 1]) {
      if (step * power <= maxUm) return step * power;
    }
    return power;
  }

  function showFacts(slide, width, height) {
    document.title = slide.name + ' · slide viewer';
    element('slide-name').textContent = slide.name;
    const facts = [width.toLocaleString('en') + ' × ' + height.toLocaleString('en') + ' px'];
    if (slide.magnification) facts.push('scanned at ' + slide.magnification + '×');
    if (slide.mpp) facts.push(slide.mpp + ' µm/px');
    element('slide-facts').textContent = facts.join(' · ');
  }

  // Magnification on screen and the scale bar, from the image pixels per screen pixel.
  function updateReadout(viewer, slide) {
    // Through the first image: every focal plane is an image of the same size at the same place.
    const image = viewer.world.getItemAt(0);
    if (!image) return;
    const imageZoom = image.viewportToImageZoom(viewer.viewport.getZoom(true));
    if (!(imageZoom > 0)) return;
    element('magnification').textContent = slide.magnification
      ? (slide.magnification * imageZoom).toFixed(imageZoom * slide.magnification < 10 ? 2 : 1) + '×'
      : Math.round(imageZoom * 100) + ' %';
    if (!slide.mpp) return;
    const umPerScreenPixel = slide.mpp / imageZoom;
    const length = niceLength(umPerScreenPixel * 140);
    element('scalebar-line').style.width = Math.round(length / umPerScreenPixel) + 'px';
    element('scalebar-label').textContent = formatMicrometres(Number(length.toPrecision(6)));
    element('scalebar').hidden = false;
  }

  // ---- the home view: the regions of interest ----

  // A sparse slide's canvas is mostly glass: when the slide block lists regions of interest, the
  // home view (at opening and from the home button) is their bounding box; zooming out still
  // reaches the whole canvas.
  function homeOnRegions(viewer, regions) {
    if (!Array.isArray(regions) || regions.length === 0) return;
    let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
    for (const r of regions) {
      if (!Array.isArray(r) || r.length < 4 || !(r[2] > 0) || !(r[3] > 0)) continue;
      left = Math.min(left, r[0]);
      top = Math.min(top, r[1]);
      right = Math.max(right, r[0] + r[2]);
      bottom = Math.max(bottom, r[1] + r[3]);
    }
    if (!(right > left && bottom > top)) return;
    const bounds = viewer.world.getItemAt(0).imageToViewportRectangle(left, top, right - left, bottom - top);
    viewer.viewport.getHomeBoundsNoRotate = () => bounds.clone();
    viewer.viewport.goHome(true);
  }

  // ---- focal planes ----

  function planeName(plane) {
    const distance = Number.isFinite(plane.distance_um)
      ? ' · ' + (plane.distance_um > 0 ? '+' : '') + plane.distance_um + ' µm' : '';
    return 'plane ' + plane.position + distance;
  }

  // Every plane is a tiled image of its own over the same canvas; the one shown is on top and
  // opaque, the others stay in the world transparent (OpenSeadragon loads no tiles for them), so
  // that going back to a plane takes the tiles already loaded. A new plane is laid over the old
  // one, which is hidden once the new one is fully loaded: no blank frame between planes.
  function setUpPlanes(viewer, slide) {
    const planes = Array.isArray(slide.planes) ? slide.planes : [];
    const selector = element('planes');
    if (planes.length < 2 || typeof slide.tileSource !== 'object' || !selector.hidden) return;  // once
    const items = new Map([[0, viewer.world.getItemAt(0)]]);
    const slider = element('plane-slider');
    const name = element('plane-name');
    let current = 0;

    function settle(item) {
      if (items.get(current) !== item || !item.getFullyLoaded()) return;
      for (const other of items.values()) {
        if (other && other !== item) other.setOpacity(0);
      }
      root.dataset.qrxPlaneState = 'loaded';
    }

    function show(index) {
      index = Math.max(0, Math.min(planes.length - 1, index));
      slider.value = String(index);
      if (index === current) return;
      current = index;
      const plane = planes[index];
      name.textContent = planeName(plane);
      root.dataset.qrxPlane = String(plane.position);
      root.dataset.qrxPlaneState = 'loading';
      const params = new URLSearchParams(window.location.search);
      params.set('plane', String(plane.position));
      if (window.history.replaceState) {
        window.history.replaceState(null, '', window.location.pathname + '?' + params + window.location.hash);
      }
      document.dispatchEvent(new CustomEvent('qrx-plane', { detail: plane }));
      const item = items.get(index);
      if (item) {
        viewer.world.setItemIndex(item, viewer.world.getItemCount() - 1);
        item.setOpacity(1);
        // A transparent image was not updated: its loaded state is known after its next update.
        viewer.addOnceHandler('update-viewport', () => settle(item));
        return;
      }
      items.set(index, null);  // being added
      const source = JSON.parse(JSON.stringify(slide.tileSource));
      source.Image.Url = plane.tilesUrl;
      viewer.addTiledImage({
        tileSource: source,
        success: (event) => {
          items.set(index, event.item);
          event.item.addHandler('fully-loaded-change', () => settle(event.item));
          if (index !== current) {
            event.item.setOpacity(0);
          } else {
            settle(event.item);
          }
        },
        error: () => {
          items.delete(index);
          root.dataset.qrxPlaneState = 'error';
          showMessage('Cannot open ' + planeName(plane), true);
        },
      });
    }

    items.get(0).addHandler('fully-loaded-change', () => settle(items.get(0)));
    slider.max = String(planes.length - 1);
    slider.addEventListener('input', () => show(Number(slider.value)));
    window.addEventListener('keydown', (event) => {
      const target = event.target;
      const typing = target && target !== slider && /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName);
      if (typing || event.altKey || event.ctrlKey || event.metaKey) return;
      const step = { ']': 1, PageDown: 1, '[': -1, PageUp: -1 }[event.key];
      if (!step) return;
      event.preventDefault();
      event.stopPropagation();
      show(current + step);
    }, true);
    name.textContent = planeName(planes[0]);
    root.dataset.qrxPlane = String(planes[0].position);
    root.dataset.qrxPlaneState = 'loaded';
    selector.hidden = false;
    const asked = new URLSearchParams(window.location.search).get('plane');
    const index = planes.findIndex((p) => String(p.position) === asked);
    if (index > 0) show(index);
  }

  function start(slide) {
    root.dataset.osdVersion = OpenSeadragon.version.versionStr;
    const viewer = OpenSeadragon({
      id: 'viewer',
      prefixUrl: new URL('openseadragon/images/', scriptUrl).href,
      tileSources: slide.tileSource,
      showNavigator: true,
      navigatorPosition: 'TOP_RIGHT',
      navigatorSizeRatio: 0.18,
      navigatorAutoFade: false,
      // Room around the whole slide in the home view, so that it does not touch the bar or the edges.
      viewportMargins: { top: 24, right: 24, bottom: 24, left: 24 },
      showRotationControl: false,
      visibilityRatio: 0.5,
      minZoomImageRatio: 0.8,
      maxZoomPixelRatio: 2,
      zoomPerScroll: 1.5,
      animationTime: 0.5,
      immediateRender: false,
      crossOriginPolicy: false,
    });
    window.qrxViewer = viewer;
    viewer.addHandler('open', () => {
      const size = viewer.world.getItemAt(0).getContentSize();
      showFacts(slide, size.x, size.y);
      element('message').hidden = true;
      root.dataset.qrxState = 'open';
      homeOnRegions(viewer, slide.regions);
      setUpPlanes(viewer, slide);
      const item = viewer.world.getItemAt(0);
      const markLoaded = () => {
        if (item.getFullyLoaded()) root.dataset.qrxState = 'loaded';
      };
      item.addHandler('fully-loaded-change', markLoaded);
      markLoaded();
      updateReadout(viewer, slide);
    });
    viewer.addHandler('animation', () => updateReadout(viewer, slide));
    viewer.addHandler('resize', () => updateReadout(viewer, slide));
    viewer.addHandler('open-failed', (event) => {
      root.dataset.qrxState = 'error';
      showMessage('Cannot open the slide: ' + (event.message || 'the tile source does not load'), true);
    });
    viewer.addHandler('tile-load-failed', () => {
      root.dataset.tileErrors = String(Number(root.dataset.tileErrors || 0) + 1);
    });
  }

  loadSlide().then(start, (error) => {
    root.dataset.qrxState = 'error';
    showMessage(error.message, true);
  });
})();
