// The jq build's face as the worker uses it.
declare module "jq-web" {
  interface Jq {
    raw(input: string, program: string, flags?: string[]): string | undefined;
    json(value: unknown, program: string): unknown;
  }
  const jq: Promise<Jq>;
  export default jq;
}
