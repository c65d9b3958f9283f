// The ways a viewer request or connection fails.

export class ViewerProtocolError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ViewerProtocolError';
  }
}

// An error frame from the server; `error` is its checked "error" object.
export class ViewerRemoteError extends Error {
  constructor(error) {
    super(error.message);
    this.name = 'ViewerRemoteError';
    this.error = error;
  }
}

export class ViewerDisconnectedError extends Error {
  constructor(message = '浏览器查看连接已断开') {
    super(message);
    this.name = 'ViewerDisconnectedError';
  }
}

export class ViewerTimeoutError extends Error {
  constructor() {
    super('只读请求在 5 秒内未完成');
    this.name = 'ViewerTimeoutError';
  }
}
