// The slide list of qrx serve: the names from /slides.json, and for each slide (once its card
// comes into view, so that a folder of thousands stays light) the facts from its
// properties.json, and the thumbnail and label it names. A slide without a thumbnail shows its
// regions of interest drawn by the server (IIIF, from the coarsest level that suffices), or,
// when that cannot be drawn, a sketch of where its regions lie on its canvas.
(function () {
  'use strict';

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function formatBytes(bytes) {
    const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (unit === 0 ? value : value.toFixed(1)) + ' ' + units[unit];
  }

  function picture(src, className, alt) {
    const img = element('img', className);
    img.loading = 'lazy';
    img.alt = alt;
    img.src = src;
    return img;
  }

  // The bounding box of the regions of interest (properties.json's "regions"), else the canvas.
  function regionsBox(doc) {
    const config = doc.config || {};
    const regions = Array.isArray(doc.regions) ? doc.regions.filter((r) => r.width > 0 && r.height > 0) : [];
    if (regions.length === 0) return { x: 0, y: 0, width: config.image_width, height: config.image_height };
    const left = Math.min(...regions.map((r) => r.x));
    const top = Math.min(...regions.map((r) => r.y));
    const right = Math.max(...regions.map((r) => r.x + r.width));
    const bottom = Math.max(...regions.map((r) => r.y + r.height));
    return { x: left, y: top, width: right - left, height: bottom - top };
  }

  // Where the regions lie on the canvas, as outlines on a white frame of the canvas's shape.
  function regionsSketch(doc, name) {
    const config = doc.config || {};
    const width = config.image_width || 1;
    const height = config.image_height || 1;
    const svgNs = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('class', 'sketch');
    svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', 'regions of ' + name + ' (the slide has no thumbnail)');
    const frame = document.createElementNS(svgNs, 'rect');
    frame.setAttribute('width', width);
    frame.setAttribute('height', height);
    frame.setAttribute('class', 'canvas');
    svg.append(frame);
    for (const r of Array.isArray(doc.regions) ? doc.regions : []) {
      const box = document.createElementNS(svgNs, 'rect');
      for (const [key, value] of [['x', r.x], ['y', r.y], ['width', r.width], ['height', r.height]]) {
        box.setAttribute(key, value);
      }
      box.setAttribute('class', 'region');
      svg.append(box);
    }
    return svg;
  }

  // The picture of a slide without a thumbnail: its regions drawn by the server.
  function overview(slide, doc) {
    const box = regionsBox(doc);
    const img = picture('/iiif/' + encodeURIComponent(slide.name) + '/' + [box.x, box.y, box.width, box.height].join(',') +
                        '/!560,320/0/default.jpg', 'thumbnail overview', 'the regions of ' + slide.name);
    img.title = 'No thumbnail in the file: the regions of interest, drawn from the slide';
    img.addEventListener('error', () => img.replaceWith(regionsSketch(doc, slide.name)), { once: true });
    return img;
  }

  async function showFacts(slide, facts, pictures) {
    try {
      const response = await fetch('/slides/' + encodeURIComponent(slide.name) + '/properties.json');
      if (!response.ok) throw new Error((await response.text()).trim() || 'HTTP ' + response.status);
      const doc = await response.json();
      const config = doc.config || {};
      const attached = doc.attached || {};
      const base = '/slides/' + encodeURIComponent(slide.name);
      if (attached.thumbnail && attached.thumbnail.present) {
        pictures.append(picture(base + '/thumbnail.jpg', 'thumbnail', 'thumbnail of ' + slide.name));
      } else {
        pictures.append(overview(slide, doc));
      }
      if (attached.label && attached.label.present) {
        pictures.append(picture(base + '/label.jpg', 'label', 'label of ' + slide.name));
      }
      const parts = [config.image_width.toLocaleString('en') + ' × ' + config.image_height.toLocaleString('en') + ' px'];
      if (config.magnification) parts.push(config.magnification + '×');
      if (config.mpp) parts.push(config.mpp + ' µm/px');
      parts.push(doc.level_count + ' levels');
      const planes = (doc.focal_planes || []).length;
      if (planes > 1) parts.push(planes + ' focal planes');
      parts.push(formatBytes(slide.bytes));
      facts.textContent = parts.join(' · ');
    } catch (error) {
      facts.textContent = 'cannot be read: ' + error.message;
      facts.classList.add('error');
    }
  }

  function card(slide, observer) {
    const item = element('li', 'slide');
    item.dataset.name = slide.name;
    const link = element('a');
    link.href = '/view/' + encodeURIComponent(slide.name);
    const pictures = element('div', 'pictures');
    const about = element('div', 'about');
    const facts = element('div', 'facts', formatBytes(slide.bytes));
    about.append(element('div', 'name', slide.name), facts);
    link.append(pictures, about);
    item.append(link);
    item.qrxShow = () => showFacts(slide, facts, pictures);
    observer.observe(item);
    return item;
  }

  async function start() {
    const message = document.getElementById('message');
    try {
      const response = await fetch('/slides.json');
      if (!response.ok) throw new Error('HTTP ' + response.status);
      const list = (await response.json()).slides;
      const observer = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          observer.unobserve(entry.target);
          entry.target.qrxShow();
        }
      }, { rootMargin: '200px' });
      const slides = document.getElementById('slides');
      for (const slide of list) slides.append(card(slide, observer));
      document.getElementById('count').textContent = list.length + (list.length === 1 ? ' slide' : ' slides');
      message.hidden = true;
    } catch (error) {
      message.textContent = 'The slide list cannot be loaded: ' + error.message;
      message.classList.add('error');
    }
  }

  start();
})();
