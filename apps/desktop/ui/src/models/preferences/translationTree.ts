// A tree of interface texts, keyed by the dotted parts of a text's name.
export interface TranslationTree {
  [key: string]: string | TranslationTree;
}
