// Marks the link of the page being shown.
window.onload = function () {
    var links = document.getElementsByTagName("a");
    for (var i = 0; i < links.length; i++) {
        if (links[i].href === location.href) links[i].style.fontWeight = "bold";
    }
};
