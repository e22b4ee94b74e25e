// Run in a page of an offline copy: waits for every image and the fonts, then
// puts what the page shows into its title, as "qk:" and a JSON text.
(function () {
  const images = Array.from(document.images);
  const loaded = images.map(img => img.complete ? Promise.resolve() : new Promise(done => {
    img.addEventListener("load", done);
    img.addEventListener("error", done);
  }));
  Promise.all(loaded).then(() => document.fonts.ready).then(() => {
    const faces = [];
    document.fonts.forEach(face => faces.push(face.family.replace(/"/g, "") + ":" + face.status));
    document.title = "qk:" + JSON.stringify({
      images: images.map(img => ({ id: img.id, ok: img.complete && img.naturalWidth > 0, src: img.currentSrc })),
      background: getComputedStyle(document.body).backgroundColor,
      faces: faces,
      fontFamily: getComputedStyle(document.body).fontFamily,
      more: document.getElementById("more").getAttribute("href"),
    });
  });
})();
