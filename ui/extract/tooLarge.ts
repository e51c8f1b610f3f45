/** What the user reads when a document is refused for what it would inflate to. */
export const MSG_DOCUMENT_TOO_LARGE = '文档内容过大，无法读取';

/** A document refused before it could take the process's memory; `reason` is for logs. */
export class DocumentTooLarge extends Error {
  constructor(readonly reason: string) {
    super(MSG_DOCUMENT_TOO_LARGE);
  }
}
