// The build ships the theme's style sheet without its breakpoint rules
// (bundle/breakpointRules.ts), so a prop given as an object of breakpoints
// (`size={{ initial: "1", md: "2" }}`) would set classes no rule matches.
const BREAKPOINTS = new Set(["initial", "xs", "sm", "md", "lg", "xl"]);

const keyName = (property) =>
  property.type === "Property" && !property.computed
    ? property.key.type === "Identifier"
      ? property.key.name
      : String(property.key.value)
    : null;

export const responsiveRule = {
  meta: {
    type: "problem",
    docs: { description: "No component prop is given per breakpoint." },
    schema: [],
    messages: {
      responsive:
        "{{prop}} is given per breakpoint ({{key}}); the build leaves out the theme's breakpoint styles, so give it one value.",
    },
  },
  create(context) {
    return {
      JSXAttribute(node) {
        const value = node.value?.type === "JSXExpressionContainer" ? node.value.expression : null;
        if (value?.type !== "ObjectExpression") return;
        const key = value.properties.map(keyName).find((name) => name !== null && BREAKPOINTS.has(name));
        if (key === undefined) return;
        context.report({ node, messageId: "responsive", data: { prop: node.name.name, key } });
      },
    };
  },
};

export default { rules: { responsive: responsiveRule } };
