// The slide list of qrx serve: the names from /slides.json, and for each slide (once its card
// comes into view, so that a folder of thousands stays light) the facts from its
// properties.json, and the thumbnail and label it names.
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
      }
      if (attached.label && attached.label.present) {
        pictures.append(picture(base + '/label.jpg', 'label', 'label of ' + slide.name));
      }
      const parts = [config.image_width.toLocaleString('en') + ' × ' + config.image_height.toLocaleString('en') + ' px'];
      if (config.magnification) parts.push(config.magnification + '×');
      if (config.mpp) parts.push(config.mpp + ' µm/px');
      parts.push(doc.level_count + ' levels', formatBytes(slide.bytes));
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
