var a;
export { a as Button, b as default };
// "x"
