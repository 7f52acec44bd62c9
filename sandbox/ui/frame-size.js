// The one script an e-mail's frame runs: the server puts it before the e-mail's markup and the
// frame's policy allows this script alone, by its hash. It tells the inbox page how tall the
// e-mail is, so that the frame can be as tall and the page has one scrollbar, not two. What it
// uses is taken before the e-mail's markup exists, from the prototypes: names in that markup
// shadow properties of the document and of forms.
(function () {
  var root = document.documentElement;
  var all = Document.prototype.getElementsByTagName.call(document, '*');
  var rectOf = Element.prototype.getBoundingClientRect;
  var clientHeightOf = Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight').get;
  var standards = document.compatMode === 'CSS1Compat';
  var target = parent;
  var told = -1;
  // The lowest edge of any element, however placed, which unlike the root's scroll height does not
  // grow with the frame; without a doctype the root fills the frame, so the frame never shrinks.
  function tell() {
    var bottom = 0;
    for (var i = 0; i < all.length; i++) bottom = Math.max(bottom, rectOf.call(all[i]).bottom);
    // A horizontal scrollbar takes its height from the frame's.
    var bar = standards ? innerHeight - clientHeightOf.call(root) : 0;
    var height = Math.ceil(bottom + scrollY + bar);
    if (height === told) return;
    told = height;
    target.postMessage(height, '*');
  }
  addEventListener('load', tell);
  addEventListener('resize', tell);
  document.addEventListener('load', tell, true); // each image as it arrives
  if (typeof ResizeObserver === 'function') new ResizeObserver(tell).observe(root);
})();
