// The one script an e-mail's frame runs: the server puts it before the e-mail's markup and the
// frame's policy allows this script alone, by its hash. It tells the inbox page how tall the
// e-mail is, so that the frame can be as tall and the page has one scrollbar, not two. What it
// uses is taken before the e-mail's markup exists, from the prototypes: names in that markup
// shadow properties of the document.
(function () {
  var root = document.documentElement;
  var bodyOf = Object.getOwnPropertyDescriptor(Document.prototype, 'body').get;
  var clientHeightOf = Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight').get;
  var previousOf = Object.getOwnPropertyDescriptor(Element.prototype, 'previousElementSibling').get;
  var boxesOf = Element.prototype.getClientRects;
  var range = document.createRange();
  var standards = document.compatMode === 'CSS1Compat';
  var target = parent;
  var told = -1;
  function px(value) {
    return parseFloat(value) || 0;
  }
  // Where the body's content ends, text and positioned boxes included, and not the body's own
  // box, which without a doctype fills the frame: the height then follows the content alone, never
  // the frame's own height, and the page and the frame cannot keep resizing each other.
  function tell() {
    var body = bodyOf.call(document);
    if (!body) return;
    range.selectNodeContents(body);
    var style = getComputedStyle(body);
    var bottom = range.getBoundingClientRect().bottom + scrollY;
    bottom += px(style.paddingBottom) + px(style.borderBottomWidth) + px(style.marginBottom);
    // The margin below the last element that has a box: a script or a style after it has none.
    var last = body.lastElementChild;
    while (last && !boxesOf.call(last).length) last = previousOf.call(last);
    if (last) bottom += px(getComputedStyle(last).marginBottom);
    // A horizontal scrollbar takes its height from the frame's.
    if (standards) bottom += innerHeight - clientHeightOf.call(root);
    var height = Math.ceil(bottom);
    if (height === told) return;
    told = height;
    target.postMessage(height, '*');
  }
  // From the whole document on, and again as it changes: each image as it arrives, the window's
  // width, the content's size.
  document.addEventListener('DOMContentLoaded', function () {
    tell();
    addEventListener('load', tell);
    addEventListener('resize', tell);
    document.addEventListener('load', tell, true);
    if (typeof ResizeObserver === 'function') {
      var observer = new ResizeObserver(tell);
      observer.observe(root);
      if (bodyOf.call(document)) observer.observe(bodyOf.call(document));
    }
  });
})();
